#pragma once
// The page: one table of every branch, and a page for each branch, as HTML
// the server writes whole (it reads without script; a little inline script
// sorts and filters in place). Arabic, right to left, or English. No asset
// comes from anywhere else.
#include "fleet/Catalog.hpp"
#include "fleet/FleetConfig.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkhub::fleet {

enum class Lang { En, Ar };
const char* LangCode(Lang lang); // "en", "ar"
// The query's ?lang= first, then the cookie's, then the browser's
// Accept-Language (the first of ar and en it names); English otherwise.
Lang ChooseLang(std::string_view query, std::string_view cookie, std::string_view acceptLanguage);

// &, <, >, " and ' as entities.
std::string HtmlEscape(std::string_view text);
// Every byte but letters, digits and -._~ as %XX: a branch's name in a link.
std::string UrlEscape(std::string_view text);

struct PageView {
    Lang lang = Lang::En;
    bool admin = false; // the download buttons
    std::int64_t now = 0;
    std::string sort; // a column's key (state, branch, last_good, size, rows, versions, restore)
    bool descending = false;
    std::string filter; // the filter box's words: branches whose name or state holds them
    std::string user;   // shown at the top when logged in
};

std::string FleetPage(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, const PageView& view);
// Nothing when no such branch.
std::optional<std::string> BranchPage(Catalog& catalog, const std::vector<BranchSummary>& branches,
                                      const ExpectConfig& expect, const std::string& branch, const PageView& view);
// The archives' sizes and rows over time, as an inline SVG.
std::string ArchivesChart(const std::vector<ArchiveRow>& archives, Lang lang);

} // namespace linkhub::fleet
