/*
 * Converts the host's UTF-8 std::string text into Qt strings for the widgets.
 */
#pragma once
// Small conversions the Qt face shares.
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace linkhub::gui {

inline QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

inline QString Joined(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const auto& l : lines)
        out << Q(l);
    // Lines are joined without a trailing newline; an empty vector gives an empty string.
    return out.join(QLatin1Char('\n'));
}

} // namespace linkhub::gui
