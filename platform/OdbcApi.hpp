#pragma once
// The ODBC API's headers. Windows' sql.h uses the Windows types without
// including their header, so it comes first there; unixODBC's stand alone.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
