// Statistic sets and CSV log reading.
#include "model/statset.h"

#include <fstream>
#include <iterator>

#include "model/csvtokenizer.h"

void tStatSet::SetNotifyTarget(tNotifyPost post, unsigned message)
{
    m_notifyPost = std::move(post);
    m_notifyMessage = message;
}

iStatItem* tStatSet::FindItem(const std::string& name) const
{
    // The search is linear and stops at the first match, so of two items with the same name only
    // the earlier one is found.
    for (const auto& item : m_items) {
        if (item->Name() == name) {
            return item.get();
        }
    }
    return nullptr;
}

iStatItem* tStatSet::GetItem(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) {
        return nullptr;
    }
    return m_items[static_cast<size_t>(index)].get();
}

int tStatSet::GetCount() const
{
    return static_cast<int>(m_items.size());
}

bool tCsvFileSet::Load(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // The whole file is read in binary mode, so line endings reach the tokenizer unchanged.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return false;
    }
    if (!LoadText(std::move(text))) {
        return false;
    }
    // The name is what follows the last '/' or '\', or the whole path when there is neither.
    const size_t slash = path.find_last_of("/\\");
    SetName(slash == std::string::npos ? path : path.substr(slash + 1));
    return true;
}

bool tCsvFileSet::LoadText(std::string text)
{
    // Clearing first is what leaves the set empty on failure. The time item is reset because it
    // points into m_items.
    m_items.clear();
    m_timeItem = nullptr;

    // The reader stops at the first NUL, as a text read whole would.
    text.push_back('\0');
    tCsvTokenizer tokenizer(text.data());
    for (const char* field = tokenizer.Next(); field != nullptr; field = tokenizer.Next()) {
        // Row 0 is the header, and each of its fields becomes one item; later rows feed items by
        // column.
        if (tokenizer.Row() == 0) {
            m_items.push_back(std::make_unique<tFileStatItem>(field));
            continue;
        }
        const int column = tokenizer.Column();
        // A field beyond the header's columns fails the whole load. A short row just leaves its
        // trailing columns with fewer values.
        if (column >= static_cast<int>(m_items.size())) {
            m_items.clear();
            return false;
        }
        m_items[static_cast<size_t>(column)]->AddText(field);
    }
    // The second column becomes the time item only when there are at least two columns; otherwise
    // it stays null.
    if (m_items.size() >= 2) {
        m_timeItem = m_items[1].get();
    }
    return true;
}
