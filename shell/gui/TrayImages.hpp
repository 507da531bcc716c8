#pragma once
// The tray's pictures (shell/TrayPicture) as Qt icons.
#include "shell/TrayPicture.hpp"

#include <QIcon>

#include <vector>

namespace linkhub::gui {

QIcon TrayIcon(TrayPicture picture);
// The three 32 x 32 plain tray images; the tray shows the one at Tray.iconIndex.
std::vector<QIcon> MakeTrayImages();
// The normal image (the third) marked for a recorded state of warning (1) or
// failing (2); the normal image itself for 0.
QIcon MakeStateTrayImage(int level);

} // namespace linkhub::gui
