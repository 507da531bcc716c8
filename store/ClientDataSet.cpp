// The dataset component over a Packet: load, open, first, field reads.
#include "store/ClientDataSet.hpp"
#include "platform/Paths.hpp"
#include "store/Packet.hpp"

#include "store/PacketJson.hpp"

#include <algorithm>

namespace linkhub::store {

// The file is read into a local first, so if ReadPacket throws, the packet, source and state held
// before are kept.
void ClientDataSet::LoadFromFile(const std::filesystem::path& file, Codepage cp)
{
    Packet loaded = ReadPacket(file, cp);
    packet_ = std::move(loaded);
    source_ = Utf8FromPath(file);
    active_ = true;
    BuildView();
    current_ = 0;
}

// This only acts on an inactive dataset, so a second Open keeps the current record and the view
// built earlier.
void ClientDataSet::Open()
{
    if (!active_) {
        active_ = true;
        BuildView();
        current_ = 0;
    }
}

void ClientDataSet::First() { current_ = 0; }

void ClientDataSet::Close()
{
    active_ = false;
    packet_ = Packet{};
    view_.clear();
    original_.clear();
    current_ = 0;
}

// Once open, deleted and superseded records are not counted; while closed, the count is every
// stored record.
int ClientDataSet::RecordCount() const { return static_cast<int>(active_ ? view_.size() : packet_.records.size()); }

void ClientDataSet::SaveToFile(const std::filesystem::path& file, Codepage cp) const { WritePacket(file, packet_, cp); }

void ClientDataSet::BuildView()
{
    const auto& recs = packet_.records;
    const std::size_t n = recs.size();
    view_.clear();
    original_.assign(n, 0);
    std::vector<bool> superseded(n, false);
    // CHANGE_LOG is read as triples (record, original, third ignored), both 1-based; out-of-range
    // or self-referring entries are skipped, and any trailing partial triple is ignored.
    for (const Param& p : packet_.params) {
        const auto* log = std::get_if<std::vector<std::int64_t>>(&p.value);
        if (p.name != "CHANGE_LOG" || !log)
            continue;
        for (std::size_t i = 0; i + 2 < log->size(); i += 3) {
            const std::int64_t rec = (*log)[i], orig = (*log)[i + 1];
            if (rec < 1 || static_cast<std::uint64_t>(rec) > n || orig < 1 || static_cast<std::uint64_t>(orig) > n ||
                rec == orig)
                continue;
            // original_ keeps the 1-based number, so 0 still means "replaces nothing".
            original_[static_cast<std::size_t>(rec - 1)] = static_cast<std::size_t>(orig);
            superseded[static_cast<std::size_t>(orig - 1)] = true;
        }
    }
    // A record replaced by a later version takes that version's place.
    std::vector<std::pair<std::size_t, std::size_t>> order; // (root, record)
    for (std::size_t i = 0; i < n; ++i) {
        // Records whose status has either of the two low bits set are left out of the view.
        if (superseded[i] || (recs[i].status & 0x03) != 0)
            continue;
        std::size_t root = i;
        // This walks back to the first version of a chain; the steps bound stops a cyclic log.
        // Example: log (3,1) gives original_[2]=1, so record index 2 gets root 0.
        for (std::size_t steps = 0; original_[root] != 0 && steps < n; ++steps)
            root = original_[root] - 1;
        order.emplace_back(root, i);
    }
    // A stable sort by root puts each surviving version where its first version stood; records
    // sharing a root keep file order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : order)
        view_.push_back(entry.second);
}

const Value* ClientDataSet::CurrentValue(std::size_t field) const
{
    if (!active_ || current_ >= view_.size())
        return nullptr;
    std::size_t rec = view_[current_];
    const Value* v = &packet_.records[rec].values.at(field);
    // A slot marked Unchanged takes its value from the record it replaced, repeatedly, bounded
    // like the walk in BuildView.
    for (std::size_t steps = 0;
         std::holds_alternative<Unchanged>(*v) && original_[rec] != 0 && steps < packet_.records.size(); ++steps) {
        rec = original_[rec] - 1;
        v = &packet_.records[rec].values.at(field);
    }
    return v;
}

Field ClientDataSet::FieldByName(std::string_view name) const
{
    // The first field with the name wins.
    for (std::size_t i = 0; i < packet_.fields.size(); ++i)
        if (packet_.fields[i].name == name)
            return Field(this, i);
    throw FieldNotFound((source_.empty() ? std::string("dataset") : source_) + ": Field '" + std::string(name) +
                        "' not found");
}

const FieldDef& Field::def() const { return ds_->packet_.fields.at(index_); }

std::string Field::AsString() const
{
    const Value* v = ds_->CurrentValue(index_);
    return v ? ValueText(*v) : std::string();
}

std::int32_t Field::AsInteger() const
{
    const std::string text = AsString();
    auto invalid = [&text]() { return ConvertError("'" + text + "' is not a valid integer value"); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw invalid();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            throw invalid();
        value = value * 10 + (text[i] - '0');
        // The limit is 2147483648 so "-2147483648" passes here; "2147483648" is then refused at
        // the positive check below.
        if (value > 2147483648LL)
            throw invalid();
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        throw invalid();
    return static_cast<std::int32_t>(value);
}

} // namespace linkhub::store
