// The XML form of a packet. A small reader of just what these files use:
// declaration, elements, attributes, character references; text content and
// comments are skipped.
#include "store/Internal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace linkhub::store {

using namespace detail;

namespace {

// Counts name comparisons made by Node::Attr and FieldIndex::Find on this thread;
// XmlAttributeNameProbes reads it, so the cost of matching names can be measured without timing.
thread_local std::uint64_t g_attributeNameProbes = 0;

struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Node> children;
    // Byte offset of the element's '<' in the text, used only to place error messages.
    std::size_t offset = 0;

    // For the few fixed names of an element (RowState, attrname, WIDTH...):
    // one pass over its own attributes.
    const std::string* Attr(std::string_view n) const
    {
        // First match wins, so a repeated attribute name yields its first value; each comparison
        // counts as one probe.
        for (const auto& a : attrs) {
            ++g_attributeNameProbes;
            if (a.first == n)
                return &a.second;
        }
        return nullptr;
    }
    const Node* Child(std::string_view n) const
    {
        for (const auto& c : children)
            if (c.name == n)
                return &c;
        return nullptr;
    }
};

// A recursive-descent reader over one string_view with a single cursor `p_`; every failure throws
// PacketError through Fail, so callers never see a partial tree. Both the viewed text and `source`
// are held by reference and must outlive the reader.
class XmlReader {
public:
    // `utf8` false: bytes outside ASCII are text in code page `cp`.
    XmlReader(std::string_view text, const std::string& source, bool utf8, Codepage cp)
        : s_(text), source_(source), utf8_(utf8), cp_(cp)
    {
    }

    [[noreturn]] void Fail(const std::string& what, std::size_t at) const
    {
        // The message carries the source name and the byte offset, e.g. "a.xml: name expected at
        // offset 17".
        throw PacketError(source_ + ": " + what + " at offset " + std::to_string(at));
    }

    Node Document()
    {
        // A UTF-8 byte order mark is skipped only at the very start; anywhere else it would reach
        // the element parser and fail.
        if (StartsWith("\xEF\xBB\xBF"))
            p_ = 3;
        SkipMisc();
        Node root = Element(0);
        SkipMisc();
        // Only blanks, comments, processing instructions and declarations may follow the root
        // element; anything else is an error rather than being ignored.
        if (p_ != s_.size())
            Fail("data after the document element", p_);
        return root;
    }

private:
    bool StartsWith(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
    void SkipSpace()
    {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n'))
            ++p_;
    }
    void SkipPast(std::string_view end)
    {
        const std::size_t at = p_;
        // The search starts at the cursor, so the terminator is found after the opening marker,
        // e.g. the "-->" that closes "<!--".
        const std::size_t e = s_.find(end, p_);
        if (e == std::string_view::npos)
            Fail("unterminated markup", at);
        p_ = e + end.size();
    }
    // Declaration, comments, processing instructions, DOCTYPE, blanks.
    void SkipMisc()
    {
        for (;;) {
            SkipSpace();
            // The order matters: "<!--" must be tried before the general "<!" so that a comment
            // containing '>' is skipped to its real end.
            if (StartsWith("<?"))
                SkipPast("?>");
            else if (StartsWith("<!--"))
                SkipPast("-->");
            else if (StartsWith("<!"))
                SkipPast(">");
            else
                return;
        }
    }
    static bool NameChar(char c)
    {
        // Every byte of 0x80 or above is a name character, so multi-byte UTF-8 sequences and 8-bit
        // code-page letters both stay inside a name; Decode converts them afterwards.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
    }
    std::string Name()
    {
        const std::size_t start = p_;
        while (p_ < s_.size() && NameChar(s_[p_]))
            ++p_;
        if (p_ == start)
            Fail("name expected", start);
        // Names pass through the same code-page conversion as text, so field names compare as
        // UTF-8 later on.
        return Decode(s_.substr(start, p_ - start));
    }
    // With `utf8_` set the bytes are kept as they are; otherwise ToUtf8 maps them from code page
    // `cp_`.
    std::string Decode(std::string_view raw) const { return utf8_ ? std::string(raw) : ToUtf8(raw, cp_); }
    std::string Unescape(std::string_view raw, std::size_t at) const
    {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                // Plain runs between references are decoded as a whole. A reference's result is
                // already UTF-8 and is appended directly, so it is never converted a second time.
                const std::size_t amp = std::min(raw.find('&', i), raw.size());
                out += Decode(raw.substr(i, amp - i));
                // Setting the index to one before the '&' (or the end) lets the loop's ++i land
                // exactly on it.
                i = amp - 1;
                continue;
            }
            const std::size_t semi = raw.find(';', i);
            // The ';' must lie at most 12 bytes past the '&', which bounds the lookup and rejects
            // a stray '&' with no ';' nearby. "&#x10FFFF;" spans 9 bytes and fits.
            if (semi == std::string_view::npos || semi - i > 12)
                Fail("bad character reference", at + i);
            const std::string_view ent = raw.substr(i + 1, semi - i - 1);
            if (ent == "amp")
                out += '&';
            else if (ent == "lt")
                out += '<';
            else if (ent == "gt")
                out += '>';
            else if (ent == "quot")
                out += '"';
            else if (ent == "apos")
                out += '\'';
            else if (ent.size() > 1 && ent[0] == '#') {
                const bool hex = ent[1] == 'x' || ent[1] == 'X';
                // "#65" yields digits "65" in base 10 and "#x41" yields "41" in base 16; both
                // produce 'A'.
                const std::string_view digits = ent.substr(hex ? 2 : 1);
                std::uint32_t cp = 0;
                const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
                // Rejects an empty digit string, trailing junk, overflow, NUL, anything past
                // U+10FFFF and surrogate halves, so AppendUtf8 only ever receives a scalar value.
                if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || cp == 0 ||
                    cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    Fail("bad character reference", at + i);
                AppendUtf8(out, cp);
            } else {
                Fail("unknown entity '&" + std::string(ent) + ";'", at + i);
            }
            // Jumps to the ';'; the loop's increment then moves past it.
            i = semi;
        }
        return out;
    }
    Node Element(int depth)
    {
        // The root is depth 0, so up to 65 nested levels are accepted; this bound limits the
        // recursion.
        if (depth > 64)
            Fail("elements nested too deeply", p_);
        if (p_ >= s_.size() || s_[p_] != '<')
            Fail("element expected", p_);
        Node n;
        n.offset = p_;
        ++p_;
        n.name = Name();
        for (;;) {
            SkipSpace();
            if (p_ >= s_.size())
                Fail("unterminated element <" + n.name + ">", n.offset);
            // A self-closing element returns with attributes only and no children.
            if (StartsWith("/>")) {
                p_ += 2;
                return n;
            }
            if (s_[p_] == '>') {
                ++p_;
                break;
            }
            std::string attr = Name();
            SkipSpace();
            if (p_ >= s_.size() || s_[p_] != '=')
                Fail("'=' expected after attribute " + attr, p_);
            ++p_;
            SkipSpace();
            if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\''))
                Fail("quoted value expected for attribute " + attr, p_);
            const char quote = s_[p_++];
            // The value ends at the next matching quote, so the other quote character may appear
            // inside it unescaped.
            const std::size_t end = s_.find(quote, p_);
            if (end == std::string_view::npos)
                Fail("unterminated attribute value", p_);
            // The offset passed is that of the value's first byte, so a bad reference is reported
            // at its own position.
            n.attrs.emplace_back(std::move(attr), Unescape(s_.substr(p_, end - p_), p_));
            p_ = end + 1;
        }
        // Content: child elements; character data and comments are skipped.
        for (;;) {
            // Character data is skipped by jumping straight to the next '<'; text is never stored.
            const std::size_t lt = s_.find('<', p_);
            if (lt == std::string_view::npos)
                Fail("missing </" + n.name + ">", n.offset);
            p_ = lt;
            if (StartsWith("</")) {
                p_ += 2;
                const std::size_t at = p_;
                // The end tag's name is decoded like the start tag's, so the comparison holds for
                // code-page names too.
                if (Name() != n.name)
                    Fail("mismatched end tag, expected </" + n.name + ">", at);
                SkipSpace();
                if (p_ >= s_.size() || s_[p_] != '>')
                    Fail("'>' expected", p_);
                ++p_;
                return n;
            }
            if (StartsWith("<!--")) {
                SkipPast("-->");
            } else if (StartsWith("<![CDATA[")) {
                SkipPast("]]>");
            } else if (StartsWith("<?")) {
                SkipPast("?>");
            } else {
                n.children.push_back(Element(depth + 1));
            }
        }
    }

    std::string_view s_;
    const std::string& source_;
    bool utf8_;
    Codepage cp_;
    std::size_t p_ = 0;
};

// Base-10 parse of the whole string: it fails on empty input, on any trailing character and on
// values outside int64.
bool ParseInt(std::string_view s, std::int64_t& v)
{
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Maps one FIELD element to a FieldDef. The fieldtype picks the base kind, and SUBTYPE may refine
// it (i4 with "Autoinc" becomes AutoInc, r8 with "Money" becomes Currency, bin.hex with "Text"
// becomes Memo).
FieldDef XmlField(const Node& f, const XmlReader& r)
{
    FieldDef def;
    const std::string* name = f.Attr("attrname");
    const std::string* type = f.Attr("fieldtype");
    if (!name || !type)
        r.Fail("FIELD without attrname or fieldtype", f.offset);
    def.name = *name;
    const std::string subtype = f.Attr("SUBTYPE") ? *f.Attr("SUBTYPE") : "";
    std::int64_t width = 0, decimals = 0;
    // WIDTH is optional; when present it must be a whole number from 0 to 65535, and DECIMALS from
    // 0 to 255.
    if (const std::string* w = f.Attr("WIDTH"); w && (!ParseInt(*w, width) || width < 0 || width > 65535))
        r.Fail("bad WIDTH of field " + def.name, f.offset);
    if (const std::string* d = f.Attr("DECIMALS"); d && (!ParseInt(*d, decimals) || decimals < 0 || decimals > 255))
        r.Fail("bad DECIMALS of field " + def.name, f.offset);
    struct Entry {
        const char* xml;
        FieldKind kind;
    };
    static const Entry kTypes[] = {
        {"string", FieldKind::String},
        {"string.uni", FieldKind::WideString},
        {"i1", FieldKind::Int8},
        {"i2", FieldKind::Int16},
        {"i4", FieldKind::Int32},
        {"i8", FieldKind::Int64},
        {"ui1", FieldKind::UInt8},
        {"ui2", FieldKind::UInt16},
        {"ui4", FieldKind::UInt32},
        {"ui8", FieldKind::UInt64},
        {"boolean", FieldKind::Boolean},
        {"r8", FieldKind::Float},
        {"r4", FieldKind::Single},
        {"fixed", FieldKind::Bcd},
        {"fixedFMT", FieldKind::FmtBcd},
        {"date", FieldKind::Date},
        {"time", FieldKind::Time},
        {"dateTime", FieldKind::DateTime},
        {"SQLdateTime", FieldKind::SqlTimeStamp},
        {"bin.hex", FieldKind::VarBytes},
    };
    bool known = false;
    for (const auto& e : kTypes)
        if (*type == e.xml) {
            def.kind = e.kind;
            known = true;
        }
    if (!known)
        r.Fail("unsupported field type '" + *type + "' of field " + def.name, f.offset);
    // Subtypes refine only the kinds listed here; on any other type the SUBTYPE is read and then
    // has no effect.
    if (def.kind == FieldKind::Int32 && subtype == "Autoinc")
        def.kind = FieldKind::AutoInc;
    if (def.kind == FieldKind::Float && subtype == "Money")
        def.kind = FieldKind::Currency;
    // A bin.hex field with no subtype stays VarBytes; an unrecognised subtype becomes BlobOther,
    // keeping its text in def.subtype.
    if (def.kind == FieldKind::VarBytes && !subtype.empty()) {
        if (subtype == "Text")
            def.kind = FieldKind::Memo;
        else if (subtype == "WideText")
            def.kind = FieldKind::WideMemo;
        else if (subtype == "Binary")
            def.kind = FieldKind::Blob;
        else if (subtype == "Graphics")
            def.kind = FieldKind::Graphic;
        else if (subtype == "TypedBinary")
            def.kind = FieldKind::TypedBinary;
        else {
            def.kind = FieldKind::BlobOther;
            def.subtype = subtype;
        }
    }
    const bool sized = IsTextKind(def.kind) || IsBlobKind(def.kind) || def.kind == FieldKind::Bcd ||
                       def.kind == FieldKind::FmtBcd;
    // Text, blob and BCD kinds take their size from WIDTH (0 when it is absent); every other kind
    // takes the low 16 bits of TypeWordOf's value, so any WIDTH given for it is ignored.
    def.size = sized ? static_cast<std::uint32_t>(width) : TypeWordOf(def) & 0xFFFF;
    def.decimals = static_cast<std::uint16_t>(decimals);
    static const std::pair<const char*, std::uint16_t> kFlags[] = {{"hidden", 0x1},
                                                                   {"readonly", 0x2},
                                                                   {"required", 0x4},
                                                                   {"linkfield", 0x8}};
    // Only the exact string "true" sets a flag bit, e.g. readonly="true" and required="true" give
    // attributes 0x6; "1" or "TRUE" leave the bit clear.
    for (const auto& [flag, bit] : kFlags)
        if (const std::string* v = f.Attr(flag); v && *v == "true")
            def.attributes = static_cast<std::uint16_t>(def.attributes | bit);
    return def;
}

Value XmlValue(const FieldDef& def, const std::string& text, std::size_t at, const XmlReader& r)
{
    Value v;
    std::string why;
    // Any text ValueFromText rejects aborts the whole parse; the reported offset is the ROW's, not
    // that of the attribute.
    if (!ValueFromText(def, text, TextForm::Xml, v, why))
        r.Fail("bad value '" + text + "' for field " + def.name, at);
    return v;
}

// Which field an attribute of a ROW sets. A row names its values by field
// name; a crafted file of thousands of fields and rows of thousands of
// attributes would make a lookup by scanning the row for each field cost
// fields x attributes per row. The names are sorted once; each attribute of
// a row is then found by binary search, which no choice of names can slow.
class FieldIndex {
public:
    // The views in byName_ point into `fields`' strings, so that vector must not change while the
    // index is in use.
    explicit FieldIndex(const std::vector<FieldDef>& fields)
    {
        byName_.reserve(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i)
            byName_.emplace_back(fields[i].name, i);
        // Stable: of fields of the same name the first is found, and the others read its value.
        std::stable_sort(byName_.begin(), byName_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        first_.resize(fields.size());
        // Gives each field the index of the first field sharing its name. Fields "b","a","b" sort
        // to a(1), b(0), b(2), so first_ becomes {0,1,0}.
        for (std::size_t k = 0; k < byName_.size(); ++k)
            first_[byName_[k].second] = k > 0 && byName_[k - 1].first == byName_[k].first
                                            ? first_[byName_[k - 1].second]
                                            : byName_[k].second;
    }

    // The first field named `name`, or npos.
    std::size_t Find(std::string_view name) const
    {
        // Lower-bound search: it stops at the leftmost entry not less than `name`, and because the
        // sort was stable this is the lowest-index field of that name.
        std::size_t lo = 0, hi = byName_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            ++g_attributeNameProbes;
            if (byName_[mid].first < name)
                lo = mid + 1;
            else
                hi = mid;
        }
        ++g_attributeNameProbes;
        return lo < byName_.size() && byName_[lo].first == name ? byName_[lo].second : npos;
    }
    // The field whose value field `i` takes: itself, or the first of its name.
    std::size_t First(std::size_t i) const { return first_[i]; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::vector<std::pair<std::string_view, std::size_t>> byName_;
    std::vector<std::size_t> first_;
};

bool IsListParam(std::string_view name)
{
    // These three parameters are always stored as lists, even when they hold a single number.
    return name == "DEFAULT_ORDER" || name == "PRIMARY_KEY" || name == "CHANGE_LOG";
}

} // namespace

std::uint64_t detail::XmlAttributeNameProbes() { return g_attributeNameProbes; }

std::optional<bool> IsXmlPacket(std::string_view head)
{
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // A head that is a proper prefix of the byte order mark is too short to decide, so it returns
    // nullopt rather than false.
    if (head.size() < kBom.size() && kBom.substr(0, head.size()) == head)
        return std::nullopt;
    const std::size_t first = head.find_first_not_of(" \t\r\n", head.substr(0, 3) == kBom ? 3 : 0);
    if (first == std::string_view::npos)
        return std::nullopt;
    // For example, "  <?xml" gives true, "\xEF\xBB\xBF<DATAPACKET" gives true, and a head of
    // blanks only gives nullopt.
    return head[first] == '<';
}

Packet ParseXmlPacket(std::string_view text, const std::string& source, Codepage cp)
{
    // Without a declared encoding the writer's 8-bit code page applies.
    const std::size_t declEnd = text.substr(0, 200).find("?>");
    // Only the first 200 bytes are searched for "?>", and the encoding test below looks for
    // "UTF-8" in either case anywhere in that prefix.
    const std::string decl = declEnd == std::string_view::npos ? "" : std::string(text.substr(0, declEnd));
    const bool isUtf8 = decl.find("UTF-8") != std::string::npos || decl.find("utf-8") != std::string::npos;
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    // The whole text is checked up front, so later decoding never meets a broken UTF-8 sequence.
    if ((isUtf8 || bom) && !IsValidUtf8(text))
        throw PacketError(source + ": XML text is not valid UTF-8 at offset 0");
    XmlReader reader(text, source, isUtf8 || bom, cp);
    const Node root = reader.Document();
    if (root.name != "DATAPACKET")
        reader.Fail("not a data packet (root element <" + root.name + ">)", root.offset);
    const Node* meta = root.Child("METADATA");
    if (!meta)
        reader.Fail("no METADATA", root.offset);
    Packet packet;
    // Only FIELD children of FIELDS are read; other elements there are skipped, and with no FIELDS
    // the packet has no fields.
    if (const Node* fields = meta->Child("FIELDS"))
        for (const Node& f : fields->children)
            if (f.name == "FIELD")
                packet.fields.push_back(XmlField(f, reader));
    if (const Node* params = meta->Child("PARAMS")) {
        for (const auto& [name, value] : params->attrs) {
            std::vector<std::int64_t> list;
            std::size_t i = 0;
            // Each PARAMS attribute value is split at single spaces, and the empty items left by
            // repeated spaces are dropped: "1  2" gives {1, 2}.
            while (i < value.size()) {
                const std::size_t sp = value.find(' ', i);
                const std::string item = value.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
                std::int64_t v = 0;
                if (!item.empty()) {
                    if (!ParseInt(item, v))
                        reader.Fail("bad value of property " + name, params->offset);
                    list.push_back(v);
                }
                if (sp == std::string::npos)
                    break;
                i = sp + 1;
            }
            // Any other parameter holding exactly one number is stored as a scalar; zero numbers
            // or several are stored as a list.
            if (IsListParam(name) || list.size() != 1)
                packet.params.push_back(Param{name, list, 0});
            else
                packet.params.push_back(Param{name, list[0], 0});
        }
    }
    if (const Node* data = root.Child("ROWDATA")) {
        // Rows are counted before any is parsed so that the size checks can fail early and
        // reserve() allocates once.
        const auto rows = static_cast<std::size_t>(
            std::count_if(data->children.begin(), data->children.end(), [](const Node& n) { return n.name == "ROW"; }));
        // Each check returns an empty string when it passes; otherwise that string becomes the
        // failure message.
        if (const std::string problem = RecordsWithoutFieldsProblem(rows, packet.fields.size()); !problem.empty())
            reader.Fail(problem, data->offset);
        if (const std::string problem = RecordMemoryProblem(rows, packet.fields.size(), text.size()); !problem.empty())
            reader.Fail(problem, data->offset);
        packet.records.reserve(rows);
        const FieldIndex index(packet.fields);
        // Reused for every row and cleared at its start; it maps a field to the row's attribute
        // text that sets it.
        std::vector<const std::string*> given(packet.fields.size());
        for (const Node& row : data->children) {
            if (row.name != "ROW")
                continue;
            Record rec;
            if (const std::string* state = row.Attr("RowState")) {
                std::int64_t v = 0;
                if (!ParseInt(*state, v) || v < 0 || v > 255)
                    reader.Fail("bad RowState", row.offset);
                rec.status = static_cast<std::uint8_t>(v);
            }
            std::fill(given.begin(), given.end(), nullptr);
            // Attributes naming no field, such as RowState, are dropped. A repeated attribute
            // keeps its first value.
            for (const auto& [name, value] : row.attrs)
                if (const std::size_t i = index.Find(name); i != FieldIndex::npos && !given[i])
                    given[i] = &value; // the first of a repeated attribute counts
            rec.values.reserve(packet.fields.size());
            for (std::size_t i = 0; i < packet.fields.size(); ++i) {
                // A duplicate field name takes the value found for the first field of that name; a
                // field with no attribute in the row becomes Null.
                const std::string* v = given[index.First(i)];
                rec.values.push_back(v ? XmlValue(packet.fields[i], *v, row.offset, reader) : Value(Null{}));
            }
            packet.records.push_back(std::move(rec));
        }
    }
    return packet;
}

} // namespace linkhub::store
