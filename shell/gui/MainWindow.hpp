#pragma once
// The window of the agent: the designed components at their designed places.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>

namespace linkhub::gui {

class GuiAgent;

// The window of TMainW, laid out at the designed places and sizes.
class MainWindow final : public QWidget {
public:
    explicit MainWindow(GuiAgent& agent);

    QFrame* Panel1;
    QListWidget* List;
    QLineEdit* edSizeFilter;
    QTreeWidget* ShellList;
    QPlainTextEdit* Memo2;
    QPlainTextEdit* Memo1;
    QTableWidget* DBGrid1;
    QFrame* JfPanel14;
    QLabel* LStatus;
    QProgressBar* Progress;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    GuiAgent& agent_;
};

} // namespace linkhub::gui
