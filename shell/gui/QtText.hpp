#pragma once
// Small conversions the Qt face shares.
#include "shell/Model.hpp"

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include <string>

namespace linkhub::gui {

inline QString Q(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

inline QString Joined(const TextLines& lines)
{
    QStringList out;
    for (const auto& l : lines.Lines())
        out << Q(l);
    return out.join(QLatin1Char('\n'));
}

} // namespace linkhub::gui
