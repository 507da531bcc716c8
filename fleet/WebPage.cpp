/*
 * Builds the fleet's HTML pages as plain strings in English or Arabic. FleetPage judges every
 * branch with JudgeBranch, counts the states, then filters and sorts on the server as PageView
 * asks. It writes a table whose data-v and data-f attributes let the inline script re-sort and
 * re-filter the same rows in the browser. BranchPage shows one branch's facts, admin-only mute and
 * download controls, a size chart, and the archive, restore-test and event lists read from
 * Catalog. Numbers and times pass through Localize; branch names, user names, reasons and details
 * pass through HtmlEscape, and URL parts through UrlEscape.
 */
#include "fleet/WebPage.hpp"

#include "fleet/BranchState.hpp"
#include "fleet/Report.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace linkhub::fleet {

namespace {

// What the page says, in both languages.
struct Words {
    const char* en;
    const char* ar;
};

// Say looks keys up with at(), so any key it is asked for that is missing here throws
// std::out_of_range while a page is built. The "s:" entries are found through BranchStateName, so
// each state name needs one.
const std::map<std::string, Words>& Dictionary()
{
    static const std::map<std::string, Words> words = {
        {"title", {"Branch backups", "النسخ الاحتياطية للفروع"}},
        {"branches", {"branches", "فرع"}},
        {"branch", {"Branch", "الفرع"}},
        {"state", {"State", "الحالة"}},
        {"last_good", {"Last good archive", "آخر أرشيف سليم"}},
        {"size", {"Size", "الحجم"}},
        {"rows", {"Rows per table", "الصفوف لكل جدول"}},
        {"rows_short", {"rows", "صفوف"}},
        {"versions", {"Versions kept", "النسخ المحفوظة"}},
        {"restore", {"Last restore test", "آخر اختبار استعادة"}},
        {"filter", {"Filter", "تصفية"}},
        {"filter_hint", {"name or state", "الاسم أو الحالة"}},
        {"apply", {"Apply", "تطبيق"}},
        {"none", {"none", "لا يوجد"}},
        {"passed", {"passed", "نجح"}},
        {"failed", {"failed", "فشل"}},
        {"ago", {"%s ago", "منذ %s"}},
        {"all_branches", {"All branches", "كل الفروع"}},
        {"archives", {"Archives", "الأرشيفات"}},
        {"received", {"Received", "وقت الاستلام"}},
        {"outcome", {"Result", "النتيجة"}},
        {"reason", {"Reason", "السبب"}},
        {"download", {"Download", "تنزيل"}},
        {"events", {"Events", "الأحداث"}},
        {"when", {"When", "الوقت"}},
        {"kind", {"Kind", "النوع"}},
        {"text", {"What", "التفاصيل"}},
        {"restore_tests", {"Restore tests", "اختبارات الاستعادة"}},
        {"took", {"Took", "المدة"}},
        {"archive", {"Archive", "الأرشيف"}},
        {"chart", {"Size and rows of each archive", "حجم كل أرشيف وصفوفه"}},
        {"no_archives", {"No archives yet", "لا أرشيفات بعد"}},
        {"expected", {"Expected every", "المتوقع كل"}},
        {"muted_until", {"Muted until", "مكتوم حتى"}},
        {"mute", {"Mute alerts", "كتم التنبيهات"}},
        {"mute_until", {"until (UTC, to the end of that day)", "حتى (نهاية ذلك اليوم)"}},
        {"mute_reason", {"reason", "السبب"}},
        {"unmute", {"End the mute", "إنهاء الكتم"}},
        {"good", {"good", "سليم"}},
        {"bad", {"bad", "تالف"}},
        {"duplicate", {"repeat", "مكرر"}},
        {"pruned", {"deleted by retention", "حُذف وفق سياسة الحفظ"}},
        {"shown", {"shown", "معروض"}},
        {"signed_in", {"Signed in as", "مسجّل الدخول باسم"}},
        {"updated", {"As of", "حتى"}},
        {"other_lang", {"العربية", "English"}},
        {"s:ok", {"ok", "سليم"}},
        {"s:uploading", {"uploading", "يرفع الآن"}},
        {"s:late", {"late", "متأخر"}},
        {"s:overdue", {"overdue", "متأخر جدًا"}},
        {"s:stuck upload", {"stuck upload", "رفع متوقف"}},
        {"s:never collected", {"never collected", "لم يُجمع بعد"}},
        {"s:failing", {"failing", "فاشل"}},
        {"s:muted", {"muted", "مكتوم"}},
    };
    return words;
}

const char* Say(Lang lang, const std::string& key)
{
    const auto& w = Dictionary().at(key);
    return lang == Lang::Ar ? w.ar : w.en;
}

// Produces keys such as "s:stuck upload", the form of the dictionary's state entries.
std::string StateWord(Lang lang, BranchState state) { return Say(lang, std::string("s:") + BranchStateName(state)); }

// A CSS class per state: "s-stuck-upload".
std::string StateClass(BranchState state)
{
    std::string c = std::string("s-") + BranchStateName(state);
    // Spaces become dashes, so "never collected" gives "s-never-collected", the class name kStyle
    // colours.
    std::replace(c.begin(), c.end(), ' ', '-');
    return c;
}

int Rank(BranchState state)
{
    const auto& order = StatesWorstFirst();
    // This is the position in StatesWorstFirst, so the worst state is 0 and an ascending sort
    // lists it first. A state absent from that list would rank after all others.
    return static_cast<int>(std::find(order.begin(), order.end(), state) - order.begin());
}

// Arabic-Indic digits and separators for the Arabic page.
std::string Localize(const std::string& text, Lang lang)
{
    // Only the Arabic page is changed. Each ASCII digit, '.' and ',' becomes a two-byte sequence
    // and every other byte, including UTF-8 already present, passes through; hence the reserve of
    // twice the size.
    if (lang != Lang::Ar)
        return text;
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            out += '\xD9';
            out += static_cast<char>(0xA0 + (c - '0'));
        } else if (c == '.') {
            out += "\xD9\xAB";
        } else if (c == ',') {
            out += "\xD9\xAC";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Number(std::int64_t n, Lang lang)
{
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Digits are grouped in threes from the right: for 1234567 a comma goes before indices 1
        // and 4, giving "1,234,567". The sign is added back after grouping.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return Localize((n < 0 ? "-" : "") + grouped, lang);
}

std::string Bytes(std::int64_t bytes, Lang lang)
{
    static const Words units[] = {{"B", "بايت"}, {"KiB", "ك.بايت"}, {"MiB", "م.بايت"}, {"GiB", "ج.بايت"}};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Divides by 1024 at most three times, so GiB is the largest unit: 1536 gives 1.5 KiB, and
    // 5,000,000 gives about 4.77 MiB.
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Plain bytes show no decimals, values under 10 show one, and larger values none: "1.5 KiB",
    // "4.8 MiB", "50 MiB".
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f" : v < 10 ? "%.1f" : "%.0f", v);
    return Localize(buf, lang) + "\xC2\xA0" + (lang == Lang::Ar ? units[u].ar : units[u].en);
}

std::string Time(std::int64_t seconds, Lang lang)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    // gmtime_r gives UTC whatever the server's time zone, and the format stops at minutes.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    // A Latin "UTC" in Arabic text would make a left-to-right run of its own
    // and pull brackets around it out of place.
    return Localize(buf, lang) + (lang == Lang::Ar ? " ت.ع.م" : " UTC");
}

std::string Duration(std::int64_t seconds, Lang lang)
{
    static const Words d{"d", "ي"}, h{"h", "س"}, m{"min", "د"};
    const bool ar = lang == Lang::Ar;
    // A negative span, from a time ahead of now, shows as zero.
    if (seconds < 0)
        seconds = 0;
    // Whole units are truncated: 2 days or more in days, an hour or more in hours, else minutes.
    // So 90000 s gives 25 h, 172800 s gives 2 d, and 59 s gives 0 min.
    if (seconds >= 2 * 86400)
        return Number(seconds / 86400, lang) + "\xC2\xA0" + (ar ? d.ar : d.en);
    if (seconds >= 3600)
        return Number(seconds / 3600, lang) + "\xC2\xA0" + (ar ? h.ar : h.en);
    return Number(seconds / 60, lang) + "\xC2\xA0" + (ar ? m.ar : m.en);
}

// How long a restore test took: "0.8 s", "42 s", "3 min".
std::string Took(std::int64_t ms, Lang lang)
{
    static const Words sec{"s", "ث"}, min{"min", "د"};
    const bool ar = lang == Lang::Ar;
    char buf[32];
    // Under 10 s shows one decimal (800 ms gives 0.8). Under 2 min shows rounded seconds (42400 ms
    // gives 42). Longer times show rounded minutes (150000 ms gives 3).
    if (ms < 10000)
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms < 0 ? 0 : ms) / 1000.0);
    else if (ms < 120000)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>((ms + 500) / 1000));
    else
        return Number((ms + 30000) / 60000, lang) + "\xC2\xA0" + (ar ? min.ar : min.en);
    // The seconds text is built by snprintf and only then localized, so its digits match the
    // page's language.
    return Localize(buf, lang) + "\xC2\xA0" + (ar ? sec.ar : sec.en);
}

std::string Ago(std::int64_t seconds, Lang lang)
{
    char buf[128];
    // The dictionary's "ago" entry is the format string, so each language puts the duration where
    // its word order needs it.
    std::snprintf(buf, sizeof buf, Say(lang, "ago"), Duration(seconds, lang).c_str());
    return buf;
}

std::string Lower(std::string s)
{
    // Only ASCII letters change; other bytes, Arabic among them, pass unchanged, so Arabic state
    // words still match in FleetPage's filter.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The .s-* names must match StateClass's output, and .opt cells are hidden on screens narrower
// than 700px.
const char* const kStyle = R"CSS(
*{box-sizing:border-box}
body{font-family:system-ui,"DejaVu Sans",sans-serif;margin:0;padding:1rem;color:#1f2328;background:#f6f8fa;line-height:1.4}
header{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;align-items:baseline;justify-content:space-between;margin-bottom:1rem}
h1{font-size:1.4rem;margin:0}h2{font-size:1.1rem;margin:1.5rem 0 .5rem}
a{color:#0550ae}
.meta{color:#57606a;font-size:.9rem}
.counts{display:flex;flex-wrap:wrap;gap:.5rem;margin:0 0 1rem;padding:0;list-style:none}
.counts li{background:#fff;border:1px solid #d0d7de;border-radius:.5rem;padding:.3rem .7rem;font-size:.95rem}
.counts b{font-size:1.2rem;margin-inline-end:.3rem}
.counts .zero{opacity:.55}
form.filter{margin:.75rem 0;display:flex;gap:.5rem;flex-wrap:wrap;align-items:center}
form.filter input{font:inherit;padding:.35rem .5rem;border:1px solid #d0d7de;border-radius:.4rem;min-width:14rem;flex:1;max-width:24rem}
form.filter button,.button{font:inherit;padding:.35rem .8rem;border:1px solid #d0d7de;border-radius:.4rem;background:#fff;color:#1f2328;text-decoration:none;cursor:pointer}
.wrap{overflow-x:auto;background:#fff;border:1px solid #d0d7de;border-radius:.5rem}
table{border-collapse:collapse;width:100%}
th,td{padding:.45rem .6rem;border-bottom:1px solid #eaeef2;text-align:start;vertical-align:top}
th{background:#f6f8fa;font-weight:600;white-space:nowrap}
th a{color:inherit;text-decoration:none}
th[aria-sort=ascending] a::after{content:" \25B2";font-size:.7em}
th[aria-sort=descending] a::after{content:" \25BC";font-size:.7em}
td.num{text-align:end;font-variant-numeric:tabular-nums;white-space:nowrap}
td.when{white-space:nowrap}
.sub{display:block;color:#57606a;font-size:.85em}
.state{display:inline-block;padding:.1rem .55rem;border-radius:1rem;color:#fff;font-size:.85rem;white-space:nowrap}
.dot{display:inline-block;width:.7rem;height:.7rem;border-radius:50%;margin-inline-end:.35rem;vertical-align:middle}
.s-ok{background:#1a7f37}.s-uploading{background:#0969da}.s-late{background:#bf8700}.s-overdue{background:#d1480f}
.s-stuck-upload{background:#8250df}.s-never-collected{background:#6e7781}.s-failing{background:#cf222e}.s-muted{background:#424a53}
.pass{color:#1a7f37}.fail{color:#cf222e;font-weight:600}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.3rem 1rem;background:#fff;border:1px solid #d0d7de;border-radius:.5rem;padding:.75rem 1rem;margin:0}
dl.facts dt{color:#57606a}dl.facts dd{margin:0}
svg.chart{direction:ltr;display:block;margin:0 0 .75rem;width:100%;max-width:46rem;height:auto;background:#fff;border:1px solid #d0d7de;border-radius:.5rem}
svg.chart .size{stroke:#0969da;fill:none;stroke-width:2}svg.chart .rows{stroke:#1a7f37;fill:none;stroke-width:2;stroke-dasharray:5 3}
svg.chart .axis{stroke:#d0d7de}svg.chart text{font-size:11px;fill:#57606a}
svg.chart circle.bad{fill:#cf222e}svg.chart text.size-max{fill:#0969da}svg.chart text.rows-max{fill:#1a7f37}
@media (max-width:700px){body{padding:.5rem}.opt{display:none}th,td{padding:.35rem .4rem}h1{font-size:1.15rem}}
)CSS";

// Sorting and filtering in place; without script the header links and the
// form ask the server for the same.
const char* const kScript = R"JS(
(function(){
var t=document.getElementById('branches');if(!t)return;var body=t.tBodies[0];
Array.prototype.forEach.call(t.querySelectorAll('th a[data-col]'),function(a){
a.addEventListener('click',function(e){e.preventDefault();var th=a.parentNode,i=+a.getAttribute('data-col'),
num=a.getAttribute('data-type')==='n',desc=th.getAttribute('aria-sort')==='ascending';
Array.prototype.forEach.call(t.querySelectorAll('th'),function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',desc?'descending':'ascending');
var rows=Array.prototype.slice.call(body.rows);
rows.sort(function(x,y){var p=x.cells[i].getAttribute('data-v'),q=y.cells[i].getAttribute('data-v');
var c=num?(parseFloat(p)-parseFloat(q)):(p<q?-1:p>q?1:0);return desc?-c:c;});
var f=document.createDocumentFragment();rows.forEach(function(r){f.appendChild(r);});body.appendChild(f);});});
var box=document.getElementById('filter'),shown=document.getElementById('shown');if(!box)return;
function apply(){var q=box.value.trim().toLowerCase(),n=0;
Array.prototype.forEach.call(body.rows,function(r){var hit=!q||r.getAttribute('data-f').indexOf(q)>=0;r.hidden=!hit;if(hit)n++;});
if(shown)shown.textContent=n;}
box.addEventListener('input',apply);
box.form.addEventListener('submit',function(e){e.preventDefault();apply();});
})();
)JS";

std::string Head(Lang lang, const std::string& title)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"";
    out += LangCode(lang);
    out += "\" dir=\"";
    // The dir attribute follows the language, so the Arabic page and its tables run right to left.
    out += lang == Lang::Ar ? "rtl" : "ltr";
    out +=
        "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    // The title is escaped here, so callers may pass raw text such as a branch name; the style
    // sheet is inlined and no other file is loaded.
    out += HtmlEscape(title);
    out += "</title><style>";
    out += kStyle;
    out += "</style></head><body>";
    return out;
}

std::string TopBar(const PageView& view, const std::string& heading, const std::string& selfQuery)
{
    // The heading goes in unescaped, so callers pass markup they have already escaped.
    std::string out = "<header><h1>" + heading + "</h1><div class=\"meta\">";
    if (!view.user.empty())
        out += std::string(Say(view.lang, "signed_in")) + " <bdi>" + HtmlEscape(view.user) + "</bdi> · ";
    // selfQuery already has &amp; separators, so the language link keeps the sort and filter and
    // only adds lang= with the other language, e.g. "?sort=size&amp;lang=ar".
    out += std::string(Say(view.lang, "updated")) + " " + Time(view.now, view.lang) + " · <a href=\"?" + selfQuery +
           (selfQuery.empty() ? "" : "&amp;") + "lang=" + (view.lang == Lang::Ar ? "en" : "ar") + "\" hreflang=\"" +
           (view.lang == Lang::Ar ? "en" : "ar") + "\">" + Say(view.lang, "other_lang") + "</a></div></header>";
    return out;
}

struct Row {
    // Points into the branches vector given to FleetPage, which must outlive the rows.
    const BranchSummary* b;
    BranchState state;
};

std::int64_t RowsOf(const BranchSummary& b)
{
    // A branch without a good archive gets -1, so it sorts before any real count; a missing table
    // count adds 0.
    if (!b.lastGood)
        return -1;
    return b.lastGood->gnledgerRows.value_or(0) + b.lastGood->itemsRows.value_or(0);
}

std::string RowsText(const std::optional<std::int64_t>& gnledger, const std::optional<std::int64_t>& items, Lang lang)
{
    // A missing count shows as a dash rather than 0, so an unknown count and an empty table look
    // different.
    auto one = [lang](const std::optional<std::int64_t>& n) { return n ? Number(*n, lang) : std::string("–"); };
    return "gnledger\xC2\xA0" + one(gnledger) + "<span class=\"sub\">items\xC2\xA0" + one(items) + "</span>";
}

} // namespace

const char* LangCode(Lang lang) { return lang == Lang::Ar ? "ar" : "en"; }

Lang ChooseLang(std::string_view query, std::string_view cookie, std::string_view acceptLanguage)
{
    // An exact "ar" or "en" in the query wins over the cookie, and either wins over the browser;
    // any other value is ignored.
    for (const std::string_view choice : {query, cookie}) {
        if (choice == "ar")
            return Lang::Ar;
        if (choice == "en")
            return Lang::En;
    }
    // The browser's languages in its order (quality values are in that
    // order in practice): the first that is Arabic or English wins.
    std::size_t pos = 0;
    while (pos < acceptLanguage.size()) {
        std::size_t end = acceptLanguage.find(',', pos);
        if (end == std::string_view::npos)
            end = acceptLanguage.size();
        std::string tag = Lower(std::string(acceptLanguage.substr(pos, end - pos)));
        tag.erase(0, tag.find_first_not_of(' '));
        // The tag must be exactly "ar" or start with "ar-" or "ar;", so "arn" does not count. For
        // "fr-CA, ar;q=0.8", the first tag is skipped and the second, once lowered and trimmed,
        // gives Arabic.
        if (tag.starts_with("ar") && (tag.size() == 2 || tag[2] == '-' || tag[2] == ';'))
            return Lang::Ar;
        if (tag.starts_with("en") && (tag.size() == 2 || tag[2] == '-' || tag[2] == ';'))
            return Lang::En;
        pos = end + 1;
    }
    // If no Arabic or English tag is found, or the header is empty, the page is in English.
    return Lang::En;
}

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        // Both quote kinds are escaped, so the same output serves element text and attribute
        // values with either quoting.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string UrlEscape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Only unreserved characters stay; every other byte is percent-encoded on its own, so a
        // '/' in a branch name becomes %2F and "a b" becomes "a%20b".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string FleetPage(const std::vector<BranchSummary>& branches, const ExpectConfig& expect, const PageView& view)
{
    const Lang lang = view.lang;
    std::vector<Row> rows;
    rows.reserve(branches.size());
    std::map<BranchState, int> counts;
    const std::string filter = Lower(view.filter);
    for (const auto& b : branches) {
        // Counts are taken before filtering, so the count list describes the whole fleet while the
        // table shows only matching rows.
        const BranchState state = JudgeBranch(b, expect, view.now).state;
        ++counts[state];
        // The lowered filter may match the branch name, the English state name or the Arabic state
        // word, whatever the page's language. data-f below holds the same three, so the server and
        // script filters agree.
        if (!filter.empty() && Lower(b.branch).find(filter) == std::string::npos &&
            std::string(BranchStateName(state)).find(filter) == std::string::npos &&
            Lower(StateWord(Lang::Ar, state)).find(filter) == std::string::npos)
            continue;
        rows.push_back({&b, state});
    }
    const auto lastGoodAt = [](const Row& r) { return r.b->lastGood ? r.b->lastGood->receivedAt : -1; };
    // An unknown sort key ends in the state rank, so it sorts like "state", although the header
    // links below mark no column as current.
    const std::string sort = view.sort.empty() ? "state" : view.sort;
    // Missing values map to -1, so branches without a good archive or without any restore test
    // come first ascending and last descending.
    const auto key = [&](const Row& r) -> std::int64_t {
        if (sort == "last_good")
            return lastGoodAt(r);
        if (sort == "size")
            return r.b->lastGood ? r.b->lastGood->bytes : -1;
        if (sort == "rows")
            return RowsOf(*r.b);
        if (sort == "versions")
            return r.b->versions;
        if (sort == "restore")
            return r.b->lastRestoreOk ? r.b->lastRestoreAt : -1;
        return Rank(r.state);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
        // The branch column compares names directly. Other columns compare the key, and descending
        // reverses only that comparison.
        if (sort == "branch")
            return view.descending ? y.b->branch < x.b->branch : x.b->branch < y.b->branch;
        const std::int64_t kx = key(x), ky = key(y);
        if (kx != ky)
            return view.descending ? ky < kx : kx < ky;
        // Within a state the longest silent first.
        if (sort == "state" && lastGoodAt(x) != lastGoodAt(y))
            return lastGoodAt(x) < lastGoodAt(y);
        // The name is the last tie-break and is never reversed, so equal rows stay in name order
        // in both directions.
        return x.b->branch < y.b->branch;
    });

    std::string out = Head(lang, Say(lang, "title"));
    // A rough per-row estimate that only sets capacity, to spare reallocations while appending.
    out.reserve(out.size() + rows.size() * 900 + 8192);
    const std::string filterQuery = view.filter.empty() ? "" : "q=" + UrlEscape(view.filter);
    std::string selfQuery;
    // selfQuery carries the sort, direction and filter into the language link, with &amp; because
    // it sits in an attribute. Sort size descending with filter north gives
    // "sort=size&amp;dir=desc&amp;q=north".
    if (!view.sort.empty())
        selfQuery = "sort=" + UrlEscape(view.sort) + (view.descending ? "&amp;dir=desc" : "");
    if (!filterQuery.empty())
        selfQuery += (selfQuery.empty() ? "" : "&amp;") + filterQuery;
    out += TopBar(view, Say(lang, "title"), selfQuery);

    // The first item counts all branches, not the shown ones. Each state then follows worst first,
    // and zero counts are kept but dimmed, so the list has the same shape on every page.
    out += "<ul class=\"counts\" id=\"counts\"><li data-state=\"all\"><b>" +
           Number(static_cast<std::int64_t>(branches.size()), lang) + "</b>" + Say(lang, "branches") + "</li>";
    for (const BranchState s : StatesWorstFirst()) {
        const int n = counts[s];
        out += "<li data-state=\"";
        out += BranchStateName(s);
        out += "\" data-count=\"" + std::to_string(n) + "\"" + (n == 0 ? " class=\"zero\"" : "") +
               "><span class=\"dot " + StateClass(s) + "\"></span><b>" + Number(n, lang) + "</b>" + StateWord(lang, s) +
               "</li>";
    }
    out += "</ul>";

    out += "<form class=\"filter\" method=\"get\" action=\"/\" role=\"search\"><label for=\"filter\">";
    out += Say(lang, "filter");
    // Without script, the form sends a GET to "/" with q and the current sort, so the server
    // filters. The script intercepts submit and filters in place instead.
    out += "</label><input id=\"filter\" name=\"q\" type=\"search\" value=\"" + HtmlEscape(view.filter) +
           "\" placeholder=\"" + Say(lang, "filter_hint") + "\" autocomplete=\"off\">";
    if (!view.sort.empty())
        out += "<input type=\"hidden\" name=\"sort\" value=\"" + HtmlEscape(view.sort) + "\">";
    out += "<button type=\"submit\">" + std::string(Say(lang, "apply")) +
           "</button><span class=\"meta\"><span id=\"shown\">" + Number(static_cast<std::int64_t>(rows.size()), lang) +
           "</span> " + Say(lang, "shown") + "</span></form>";

    struct Column {
        const char* key;
        const char* label;
        bool numeric;
        bool optional;
    };
    // This order is the order of the cells written for each row below. The script sorts by
    // cells[data-col], so adding or moving a column means changing both. The state column is
    // numeric because its data-v is the rank.
    static const Column columns[] = {
        {"branch", "branch", false, false}, {"state", "state", true, false}, {"last_good", "last_good", true, false},
        {"size", "size", true, false},      {"rows", "rows", true, true},    {"versions", "versions", true, true},
        {"restore", "restore", true, true}};
    // The script looks up the ids branches, filter and shown; if the table is missing it does
    // nothing.
    out += "<div class=\"wrap\"><table id=\"branches\"><thead><tr>";
    int index = 0;
    for (const Column& c : columns) {
        const bool current = sort == c.key;
        // Clicking the column already sorted ascending asks for descending; any other click asks
        // for ascending.
        const bool nextDesc = current && !view.descending;
        out += std::string("<th") + (c.optional ? " class=\"opt\"" : "") +
               (current ? (view.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"") : "") +
               "><a href=\"?sort=" + c.key + (nextDesc ? "&amp;dir=desc" : "") +
               (filterQuery.empty() ? "" : "&amp;" + filterQuery) + "\" data-col=\"" + std::to_string(index++) +
               "\" data-type=\"" + (c.numeric ? "n" : "s") + "\">" + Say(lang, c.label) + "</a></th>";
    }
    out += "</tr></thead><tbody>";
    for (const Row& r : rows) {
        const BranchSummary& b = *r.b;
        const std::string name = HtmlEscape(b.branch);
        out += "<tr data-state=\"";
        out += BranchStateName(r.state);
        // The script's filter searches this attribute, so it carries the lowered name, the English
        // state name and the Arabic state word.
        out += "\" data-f=\"" + HtmlEscape(Lower(b.branch)) + " " + BranchStateName(r.state) + " " +
               StateWord(Lang::Ar, r.state) + "\">";
        out += "<td data-v=\"" + name + "\"><a href=\"/branch/" + UrlEscape(b.branch) + "\"><bdi>" + name +
               "</bdi></a></td>";
        // data-v holds raw values (rank, seconds, bytes, row sum) for the script to sort by, while
        // the cell text is the localized form.
        out += "<td data-v=\"" + std::to_string(Rank(r.state)) + "\"><span class=\"state " + StateClass(r.state) +
               "\">" + StateWord(lang, r.state) + "</span></td>";
        if (b.lastGood) {
            const auto& a = *b.lastGood;
            out += "<td class=\"when\" data-v=\"" + std::to_string(a.receivedAt) + "\">" +
                   Ago(view.now - a.receivedAt, lang) + "<span class=\"sub\">" + Time(a.receivedAt, lang) +
                   "</span></td><td class=\"num\" data-v=\"" + std::to_string(a.bytes) + "\">" + Bytes(a.bytes, lang) +
                   "</td><td class=\"num opt\" data-v=\"" + std::to_string(RowsOf(b)) + "\">" +
                   RowsText(a.gnledgerRows, a.itemsRows, lang) + "</td>";
        } else {
            // Three cells stand in for the missing archive, each with data-v -1, so the script
            // places these rows where the server does.
            out += "<td data-v=\"-1\">" + std::string(Say(lang, "none")) +
                   "</td><td class=\"num\" data-v=\"-1\">–</td><td class=\"num opt\" data-v=\"-1\">–</td>";
        }
        out += "<td class=\"num opt\" data-v=\"" + std::to_string(b.versions) + "\">" + Number(b.versions, lang) +
               "</td>";
        // An empty lastRestoreOk means no restore test yet; true or false picks the mark and
        // class, and the duration appears only when recorded.
        if (b.lastRestoreOk) {
            out += "<td class=\"when opt\" data-v=\"" + std::to_string(b.lastRestoreAt) + "\"><span class=\"" +
                   (*b.lastRestoreOk ? "pass\">✓ " : "fail\">✗ ") + Say(lang, *b.lastRestoreOk ? "passed" : "failed") +
                   "</span>" +
                   (b.lastRestoreMs ? " <span class=\"took\">" + Took(*b.lastRestoreMs, lang) + "</span>" : "") +
                   "<span class=\"sub\">" + Time(b.lastRestoreAt, lang) + "</span></td>";
        } else {
            out += "<td class=\"opt\" data-v=\"-1\">" + std::string(Say(lang, "none")) + "</td>";
        }
        out += "</tr>\n";
    }
    // The script comes last, so the table and form exist when it runs.
    out += "</tbody></table></div><script>";
    out += kScript;
    out += "</script></body></html>\n";
    return out;
}

std::string ArchivesChart(const std::vector<ArchiveRow>& all, Lang lang)
{
    std::vector<const ArchiveRow*> points;
    // Repeat archives are left out; good and bad ones are plotted, with bad ones marked below.
    for (const auto& a : all)
        if (a.outcome != Outcome::Duplicate)
            points.push_back(&a);
    // Sorted by arrival here, so callers may pass archives in any order.
    std::sort(points.begin(), points.end(), [](auto* x, auto* y) { return x->receivedAt < y->receivedAt; });
    // A fixed 640 by 200 drawing with 56-unit side margins for the labels and 16 above and 28
    // below; the plot area is 528 by 156.
    constexpr double W = 640, H = 200, left = 56, right = 56, top = 16, bottom = 28;
    std::string out =
        "<svg class=\"chart\" id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 640 200\" "
        "role=\"img\" aria-label=\"" +
        std::string(Say(lang, "chart")) + "\" data-points=\"" + std::to_string(points.size()) + "\">";
    // With no points only a notice is drawn, and data-points says 0.
    if (points.empty())
        return out + "<text x=\"320\" y=\"100\" text-anchor=\"middle\">" + Say(lang, "no_archives") + "</text></svg>";
    // Starting at 1 keeps y from dividing by zero when every size or row count is 0.
    std::int64_t maxBytes = 1, maxRows = 1;
    const std::int64_t t0 = points.front()->receivedAt, t1 = points.back()->receivedAt;
    for (auto* a : points) {
        maxBytes = std::max(maxBytes, a->bytes);
        maxRows = std::max(maxRows, a->gnledgerRows.value_or(0) + a->itemsRows.value_or(0));
    }
    // A single arrival time puts every point in the middle, at 320. Otherwise time maps linearly:
    // t0 0, t1 100 and t 50 give 56 + 528 × 0.5 = 320.
    const auto x = [&](std::int64_t t) {
        return t1 == t0 ? left + (W - left - right) / 2
                        : left + (W - left - right) * static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
    };
    // The share of the maximum is measured down from the top, so the maximum lands at 16 and zero
    // at 172, on the axis line.
    const auto y = [&](std::int64_t v, std::int64_t max) {
        return top + (H - top - bottom) * (1.0 - static_cast<double>(v) / static_cast<double>(max));
    };
    char buf[96];
    std::snprintf(buf, sizeof buf, "<line class=\"axis\" x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\"/>", left,
                  H - bottom, W - right, H - bottom);
    out += buf;
    // Axis labels: the largest size on the left, the most rows on the right.
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" class=\"size-max\">", left - 4,
                  top + 4);
    out += buf + Bytes(maxBytes, lang) + "</text>";
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" class=\"size-max\">", left - 4,
                  top + 18);
    out += buf + std::string(Say(lang, "size")) + "</text>";
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" class=\"rows-max\">", W - right + 4, top + 18);
    out += buf + std::string(Say(lang, "rows_short")) + "</text>";
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" class=\"rows-max\">", W - right + 4, top + 4);
    out += buf + Number(maxRows, lang) + "</text>";
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\">", left, H - 8);
    out += buf + Time(t0, lang) + "</text>";
    std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">", W - right, H - 8);
    out += buf + Time(t1, lang) + "</text>";
    std::string size = "<polyline class=\"size\" points=\"", rows = "<polyline class=\"rows\" points=\"", dots;
    for (auto* a : points) {
        std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x(a->receivedAt), y(a->bytes, maxBytes));
        size += buf;
        // Only archives with at least one row count add to the rows line, so it may have fewer
        // points than the size line and joins across gaps.
        if (a->gnledgerRows || a->itemsRows) {
            std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x(a->receivedAt),
                          y(a->gnledgerRows.value_or(0) + a->itemsRows.value_or(0), maxRows));
            rows += buf;
        }
        std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"", x(a->receivedAt),
                      y(a->bytes, maxBytes));
        dots += buf;
        // Bad archives get the bad class from kStyle; the others are filled in the size line's
        // colour.
        dots += a->outcome == Outcome::Bad ? " class=\"bad\"" : " fill=\"#0969da\"";
        dots += "><title>" + Time(a->receivedAt, lang) + ": " + Bytes(a->bytes, lang) + "</title></circle>";
    }
    out += size + "\"/>" + rows + "\"/>" + dots + "</svg>";
    return out;
}

std::optional<std::string> BranchPage(Catalog& catalog, const std::vector<BranchSummary>& branches,
                                      const ExpectConfig& expect, const std::string& branch, const PageView& view)
{
    // An unknown branch gives nullopt, and nothing is read from the catalog.
    const auto it = std::find_if(branches.begin(), branches.end(),
                                 [&](const BranchSummary& b) { return b.branch == branch; });
    if (it == branches.end())
        return std::nullopt;
    const Lang lang = view.lang;
    const BranchSummary& b = *it;
    const BranchJudgement judged = JudgeBranch(b, expect, view.now);
    const std::string name = HtmlEscape(b.branch);
    std::string out = Head(lang, b.branch + " – " + Say(lang, "title"));
    // The heading uses the escaped name because TopBar inserts it as given. The empty selfQuery
    // makes the language link just set lang on the same path.
    out += TopBar(view,
                  "<bdi>" + name + "</bdi> <span class=\"state " + StateClass(judged.state) + "\">" +
                      StateWord(lang, judged.state) + "</span>",
                  "");
    // The arrow is reversed on the right-to-left page so it still points back.
    out += "<p><a href=\"/\">" + std::string(lang == Lang::Ar ? "→ " : "← ") + Say(lang, "all_branches") + "</a></p>";
    out += "<dl class=\"facts\"><dt>" + std::string(Say(lang, "state")) + "</dt><dd><span class=\"state " +
           StateClass(judged.state) + "\">" + StateWord(lang, judged.state) + "</span>";
    // The detail sits left to right in a bdi, so mixed text keeps its order on the Arabic page.
    if (!judged.detail.empty())
        out += " <bdi dir=\"ltr\">" + HtmlEscape(judged.detail) + "</bdi>";
    out += "</dd>";
    if (b.lastGood) {
        const auto& a = *b.lastGood;
        out += "<dt>" + std::string(Say(lang, "last_good")) + "</dt><dd>" + Ago(view.now - a.receivedAt, lang) + " (" +
               Time(a.receivedAt, lang) + ")</dd><dt>" + Say(lang, "size") + "</dt><dd>" + Bytes(a.bytes, lang) +
               "</dd><dt>" + Say(lang, "rows") + "</dt><dd>" + RowsText(a.gnledgerRows, a.itemsRows, lang) + "</dd>";
    }
    out += "<dt>" + std::string(Say(lang, "versions")) + "</dt><dd>" + Number(b.versions, lang) + "</dd>";
    out += "<dt>" + std::string(Say(lang, "expected")) + "</dt><dd>" + Duration(judged.intervalSeconds, lang) + "</dd>";
    // A mute whose end has passed is not shown, and the admin forms use the same test to offer
    // mute instead of unmute.
    if (b.mutedUntil && view.now < *b.mutedUntil)
        out += "<dt>" + std::string(Say(lang, "muted_until")) + "</dt><dd>" + Time(*b.mutedUntil, lang) + " — <bdi>" +
               HtmlEscape(b.muteReason) + "</bdi></dd>";
    out += "</dl>";
    // Only admins get the forms, which post to /branch/<name>/mute or /unmute with the name
    // URL-escaped.
    if (view.admin) {
        const std::string action = "/branch/" + UrlEscape(b.branch);
        if (b.mutedUntil && view.now < *b.mutedUntil)
            out += "<form class=\"filter\" id=\"unmute\" method=\"post\" action=\"" + action +
                   "/unmute\"><button type=\"submit\">" + Say(lang, "unmute") + "</button></form>";
        else
            out += "<form class=\"filter\" id=\"mute\" method=\"post\" action=\"" + action + "/mute\"><b>" +
                   Say(lang, "mute") + "</b><label>" + Say(lang, "mute_until") +
                   " <input name=\"until\" type=\"date\" required></label><label>" + Say(lang, "mute_reason") +
                   " <input name=\"reason\" required maxlength=\"200\"></label><button type=\"submit\">" +
                   Say(lang, "mute") + "</button></form>";
    }

    // The chart gets the catalog's list as returned and sorts its own copy; the table below is
    // then sorted newest first, with id breaking ties in arrival time.
    auto archives = catalog.ArchivesOf(b.branch);
    out += "<h2>" + std::string(Say(lang, "archives")) + "</h2>" + ArchivesChart(archives, lang);
    std::sort(archives.begin(), archives.end(), [](const ArchiveRow& x, const ArchiveRow& y) {
        return x.receivedAt != y.receivedAt ? x.receivedAt > y.receivedAt : x.id > y.id;
    });
    out += "<div class=\"wrap\"><table id=\"archives\"><thead><tr><th>" + std::string(Say(lang, "received")) +
           "</th><th>" + Say(lang, "outcome") + "</th><th>" + Say(lang, "size") + "</th><th class=\"opt\">" +
           Say(lang, "rows") + "</th><th>" + Say(lang, "reason") + "</th>" + (view.admin ? "<th></th>" : "") +
           "</tr></thead><tbody>";
    for (const auto& a : archives) {
        // Each outcome maps to the dictionary key of the same name; anything neither good nor bad
        // shows as a repeat.
        const char* outcome = a.outcome == Outcome::Good ? "good" : a.outcome == Outcome::Bad ? "bad" : "duplicate";
        out += "<tr data-id=\"" + std::to_string(a.id) + "\"><td class=\"when\">" + Time(a.receivedAt, lang) +
               "</td><td>" + Say(lang, outcome) + (a.prunedAt ? std::string(" (") + Say(lang, "pruned") + ")" : "") +
               "</td><td class=\"num\">" + Bytes(a.bytes, lang) + "</td><td class=\"num opt\">" +
               RowsText(a.gnledgerRows, a.itemsRows, lang) + "</td><td><bdi dir=\"ltr\">" + HtmlEscape(a.reason) +
               "</bdi></td>";
        if (view.admin) {
            out += "<td>";
            // A download link appears only for a good archive that retention has not deleted and
            // whose path is known.
            if (a.outcome == Outcome::Good && !a.prunedAt && !a.path.empty())
                out += "<a class=\"button download\" href=\"/download/" + std::to_string(a.id) + "\" download>" +
                       Say(lang, "download") + "</a>";
            out += "</td>";
        }
        out += "</tr>";
    }
    out += "</tbody></table></div>";

    out += "<h2>" + std::string(Say(lang, "restore_tests")) + "</h2>";
    const auto tests = catalog.RestoreTestsOf(b.branch, 30);
    // An empty list shows the "none" word instead of an empty table; the events section below does
    // the same.
    if (tests.empty()) {
        out += "<p>" + std::string(Say(lang, "none")) + "</p>";
    } else {
        out += "<div class=\"wrap\"><table id=\"restore-tests\"><thead><tr><th>" + std::string(Say(lang, "when")) +
               "</th><th>" + Say(lang, "archive") + "</th><th>" + Say(lang, "outcome") + "</th><th>" +
               Say(lang, "took") + "</th><th>" + Say(lang, "text") + "</th></tr></thead><tbody>";
        // A restore test's duration is optional and shows as a dash when missing.
        for (const auto& t : tests)
            out += "<tr><td class=\"when\">" + Time(t.at, lang) + "</td><td class=\"num\">" +
                   Number(t.archiveId, lang) + "</td><td class=\"" + (t.ok ? "pass\">✓ " : "fail\">✗ ") +
                   Say(lang, t.ok ? "passed" : "failed") + "</td><td class=\"num took\">" +
                   (t.durationMs ? Took(*t.durationMs, lang) : std::string("–")) + "</td><td><bdi dir=\"ltr\">" +
                   HtmlEscape(t.detail) + "</bdi></td></tr>";
        out += "</tbody></table></div>";
    }

    out += "<h2>" + std::string(Say(lang, "events")) + "</h2>";
    const auto events = catalog.EventsOf(b.branch, 50);
    if (events.empty()) {
        out += "<p>" + std::string(Say(lang, "none")) + "</p>";
    } else {
        out += "<div class=\"wrap\"><table id=\"events\"><thead><tr><th>" + std::string(Say(lang, "when")) +
               "</th><th>" + Say(lang, "kind") + "</th><th>" + Say(lang, "text") + "</th></tr></thead><tbody>";
        for (const auto& e : events)
            out += "<tr><td class=\"when\">" + Time(e.at, lang) + "</td><td>" + HtmlEscape(e.kind) +
                   "</td><td><bdi dir=\"ltr\">" + HtmlEscape(e.text) + "</bdi></td></tr>";
        out += "</tbody></table></div>";
    }
    out += "</body></html>\n";
    return out;
}

} // namespace linkhub::fleet
