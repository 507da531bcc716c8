#include "shell/App.hpp"
#include "shell/gui/GuiAgent.hpp"

#include <QApplication>

#include <cstdio>

namespace linkhub {

int RunGui(const Options& options, int& argc, char** argv)
{
    QApplication app(argc, argv);
    // The window is hidden most of the time and message boxes come and go:
    // only the close path ends the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    gui::GuiAgent agent(options);
    if (!agent.Start()) {
        std::fprintf(stderr, "linkhub: another copy is already running in this session; this one ends\n");
        return kExitAlreadyRunning;
    }
    if (agent.terminated())
        return kExitOk;
    return QApplication::exec();
}

} // namespace linkhub
