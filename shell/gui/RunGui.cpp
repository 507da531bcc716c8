#include "shell/App.hpp"
#include "shell/gui/GuiAgent.hpp"

#include <QApplication>

namespace linkhub {

int RunGui(const Options& options, int& argc, char** argv)
{
    QApplication app(argc, argv);
    // The window is hidden most of the time and message boxes come and go:
    // only the close path ends the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    gui::GuiAgent agent(options);
    if (!agent.Start())
        return kExitAlreadyRunning; // the host said why
    if (agent.terminated())
        return kExitOk;
    return QApplication::exec();
}

} // namespace linkhub
