// Registry values, key paths and the in-memory tree of one registry file.
#include "zyn/registry.h"
#include "zyn/text.h"

namespace zyn {
namespace {

// One registry root and the spellings accepted for it. SplitRoot tries each non-null form, while
// paths and the tree always store the canonical one.
struct RootName {
    const char* canonical;
    const char* shortName;
    const char* kernelName;  // folded, or null
};

// The five roots. FindKey's kEmptyRoots takes entries 0 to 4 of this table by position, so the two
// must keep the same order and count.
constexpr RootName kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "hklm", "\\registry\\machine"},
    {"HKEY_CURRENT_USER", "hkcu", nullptr},
    {"HKEY_CLASSES_ROOT", "hkcr", nullptr},
    {"HKEY_USERS", "hku", "\\registry\\user"},
    {"HKEY_CURRENT_CONFIG", "hkcc", nullptr},
};

// The key of the tree's map: parents sort before children, siblings by folded name.
std::string SortKey(std::string_view canonicalPath)
{
    // Folding first makes names that differ only in case map to one entry.
    std::string key = FoldName(canonicalPath);
    // Backslash becomes 0x01, which sorts below every printable character, so all of a key's
    // descendants form one run right after it. For example "zyn\x01x" sorts before "zyn2", whereas
    // with a backslash (0x5C, above '2' at 0x32) the sibling "zyn2" would fall between "zyn" and
    // its child.
    for (char& c : key) {
        if (c == '\\') {
            c = '\x01';
        }
    }
    return key;
}

// Each UTF-16 unit is written as two bytes, low byte first, so 'a' (0x0061) becomes 61,00.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::u16string Utf16FromBytes(const std::vector<std::uint8_t>& bytes)
{
    std::u16string text;
    // The test i + 1 < size stops before a trailing odd byte, so that byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return text;
}

// Reads bytes from last to first, shifting the result left each time, so 08,07,06,05,04,03,02,01
// yields 0x0102030405060708. An empty vector yields 0. The callers check the size first, so at
// most 8 bytes arrive.
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Writes the low size bytes of value, lowest first. Dword passes 4, so 0x1f becomes 1f,00,00,00.
std::vector<std::uint8_t> LittleEndianBytes(std::uint64_t value, size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// The root of a path (canonical name) and where its subkeys start; null when unknown.
const char* SplitRoot(std::string_view path, std::string_view* rest)
{
    // Compares folded forms, so HKLM, hklm and \Registry\Machine all match. A match must end at
    // the end of the string or at a backslash, so \Registry\Machines\X matches no root.
    const std::string folded = FoldName(path);
    for (const RootName& root : kRoots) {
        for (const char* form : {root.canonical, root.shortName, root.kernelName}) {
            if (form == nullptr) {
                continue;
            }
            const std::string name = FoldName(form);
            if (folded.compare(0, name.size(), name) == 0 &&
                (folded.size() == name.size() || folded[name.size()] == '\\')) {
                *rest = path.substr(name.size());
                return root.canonical;
            }
        }
    }
    return nullptr;
}

}  // namespace

RegValue RegValue::Dword(std::string name, std::uint32_t value)
{
    // Four little-endian bytes, the exact size AsDword accepts.
    return {std::move(name), kRegDword, LittleEndianBytes(value, 4)};
}

RegValue RegValue::Qword(std::string name, std::uint64_t value)
{
    return {std::move(name), kRegQword, LittleEndianBytes(value, 8)};
}

RegValue RegValue::String(std::string name, std::string_view text, std::uint32_t type)
{
    // One NUL unit is appended, so "x" is stored as 78,00,00,00. AsString cuts at the first NUL.
    // The type argument lets this same builder produce expand strings.
    std::u16string wide = Utf8ToUtf16(text);
    wide += u'\0';
    return {std::move(name), type, Utf16Bytes(wide)};
}

RegValue RegValue::MultiString(std::string name, const std::vector<std::string>& strings)
{
    // Each string gets its own NUL, and one more NUL closes the list. So {"a","bc"} encodes as
    // a,NUL,b,c,NUL,NUL in UTF-16, and an empty list is just 00,00.
    std::u16string wide;
    for (const std::string& text : strings) {
        wide += Utf8ToUtf16(text);
        wide += u'\0';
    }
    wide += u'\0';
    return {std::move(name), kRegMultiSz, Utf16Bytes(wide)};
}

RegValue RegValue::Binary(std::string name, std::vector<std::uint8_t> bytes)
{
    return {std::move(name), kRegBinary, std::move(bytes)};
}

std::optional<std::uint32_t> RegValue::AsDword() const
{
    // Only a DWORD of exactly 4 bytes converts. A DWORD-typed value holding 2 bytes yields
    // nullopt.
    if (type != kRegDword || data.size() != 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(LittleEndian(data));
}

std::optional<std::uint64_t> RegValue::AsQword() const
{
    if (type != kRegQword || data.size() != 8) {
        return std::nullopt;
    }
    return LittleEndian(data);
}

std::optional<std::string> RegValue::AsString() const
{
    if (type != kRegSz && type != kRegExpandSz) {
        return std::nullopt;
    }
    // There is no size check here. The data is decoded as UTF-16 and cut at the first NUL, and
    // without a NUL the whole buffer is the text.
    std::u16string wide = Utf16FromBytes(data);
    if (size_t end = wide.find(u'\0'); end != std::u16string::npos) {
        wide.resize(end);
    }
    return Utf16ToUtf8(wide);
}

std::optional<std::vector<std::string>> RegValue::AsMultiString() const
{
    if (type != kRegMultiSz) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    const std::u16string wide = Utf16FromBytes(data);
    size_t start = 0;
    // Splits at each NUL. A final string with no terminator still counts, and an empty list ends
    // before the loop starts.
    while (start < wide.size()) {
        size_t end = wide.find(u'\0', start);
        if (end == std::u16string::npos) {
            end = wide.size();
        }
        if (end == start) {
            break;  // the empty string ends the list
        }
        strings.push_back(Utf16ToUtf8(wide.substr(start, end - start)));
        start = end + 1;
    }
    return strings;
}

const RegValue* RegKey::Find(std::string_view name) const
{
    // Linear search in insertion order, ignoring case. The length check skips folding names whose
    // lengths differ. The returned pointer goes into values, so a later push_back or erase on that
    // vector can invalidate it.
    const std::string folded = FoldName(name);
    for (const RegValue& value : values) {
        if (value.name.size() == name.size() && FoldName(value.name) == folded) {
            return &value;
        }
    }
    return nullptr;
}

// Replaces the root spelling with its canonical name and keeps the case of every component. It
// rejects an unknown root, an empty component (a doubled backslash) and any component containing
// CR or LF. For example, "hklm\Software\" becomes "HKEY_LOCAL_MACHINE\Software".
std::optional<std::string> CanonicalKeyPath(std::string_view path)
{
    std::string_view rest;
    const char* root = SplitRoot(path, &rest);
    if (root == nullptr) {
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '\\') {
        rest.remove_suffix(1);  // one trailing backslash is tolerated
    }
    std::string canonical = root;
    while (!rest.empty()) {
        // rest starts with the backslash before the next component.
        rest.remove_prefix(1);
        const size_t end = rest.find('\\');
        const std::string_view component = rest.substr(0, end);
        if (component.empty() || component.find_first_of("\r\n") != std::string_view::npos) {
            return std::nullopt;
        }
        canonical += '\\';
        canonical += component;
        // rest keeps its leading backslash for the next pass, or becomes empty after the last
        // component.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return canonical;
}

const RegKey* RegistryTree::FindKey(std::string_view path) const
{
    // Static, so the pointer returned for a root stays valid after the call.
    static const RegKey kEmptyRoots[] = {{kRoots[0].canonical, {}}, {kRoots[1].canonical, {}},
                                         {kRoots[2].canonical, {}}, {kRoots[3].canonical, {}},
                                         {kRoots[4].canonical, {}}};
    const std::optional<std::string> canonical = CanonicalKeyPath(path);
    if (!canonical) {
        return nullptr;
    }
    // A key is found under its folded sort key, so any casing of the path reaches the same entry.
    if (auto found = keys_.find(SortKey(*canonical)); found != keys_.end()) {
        return &found->second;
    }
    // Root keys always exist.
    for (const RegKey& root : kEmptyRoots) {
        if (root.path == *canonical) {
            return &root;
        }
    }
    return nullptr;
}

// Walks the canonical path one component at a time and inserts an entry for each missing prefix.
// *created reports only whether the final key was new, not any of its ancestors.
RegKey* RegistryTree::CreateKey(std::string_view path, bool* created)
{
    if (created != nullptr) {
        *created = false;
    }
    const std::optional<std::string> canonical = CanonicalKeyPath(path);
    if (!canonical) {
        return nullptr;
    }
    // Create every ancestor below the root, then the key itself; existing keys keep their case.
    const size_t rootEnd = canonical->find('\\');
    if (rootEnd == std::string::npos) {
        // A bare root gets an entry of its own, under its sort key.
        auto [it, inserted] = keys_.try_emplace(SortKey(*canonical), RegKey{*canonical, {}});
        if (created != nullptr) {
            *created = inserted;
        }
        return &it->second;
    }
    RegKey* key = nullptr;
    std::string prefix = canonical->substr(0, rootEnd);
    size_t start = rootEnd + 1;
    // After the last component, start becomes size + 1, which ends the loop.
    while (start <= canonical->size()) {
        size_t end = canonical->find('\\', start);
        if (end == std::string::npos) {
            end = canonical->size();
        }
        const std::string component = canonical->substr(start, end - start);
        // try_emplace leaves an existing entry untouched, so its stored path keeps the case it was
        // first given.
        auto [it, inserted] = keys_.try_emplace(SortKey(std::string_view(*canonical).substr(0, end)));
        if (inserted) {
            // Built from the parent's stored path, so "hklm\software\X" under an existing
            // "Software" is stored as "HKEY_LOCAL_MACHINE\Software\X".
            it->second.path = prefix + '\\' + component;
            if (end == canonical->size() && created != nullptr) {
                *created = true;
            }
        }
        key = &it->second;
        prefix = key->path;
        start = end + 1;
    }
    return key;
}

bool RegistryTree::DeleteKey(std::string_view path)
{
    const std::optional<std::string> canonical = CanonicalKeyPath(path);
    // A root has no backslash and cannot be deleted, which the store reports as an invalid path.
    if (!canonical || canonical->find('\\') == std::string::npos) {
        return false;
    }
    const std::string sortKey = SortKey(*canonical);
    auto first = keys_.find(sortKey);
    if (first == keys_.end()) {
        return false;
    }
    auto last = first;
    // Descendants are exactly the contiguous entries whose sort key starts with the key's own sort
    // key plus 0x01. A sibling such as "ZYN2" falls outside that run because '2' follows the
    // shared prefix instead of 0x01.
    const std::string childPrefix = sortKey + '\x01';
    for (++last; last != keys_.end() && last->first.compare(0, childPrefix.size(), childPrefix) == 0; ++last) {
    }
    keys_.erase(first, last);
    return true;
}

bool RegistryTree::SetValue(std::string_view path, const RegValue& value)
{
    // Creates the key and any missing ancestors, so setting a value never fails just because the
    // key is absent.
    RegKey* key = CreateKey(path);
    if (key == nullptr) {
        return false;
    }
    if (const RegValue* existing = key->Find(value.name); existing != nullptr) {
        // An existing value keeps the case of its name.
        RegValue& slot = key->values[static_cast<size_t>(existing - key->values.data())];
        slot.type = value.type;
        slot.data = value.data;
    } else {
        key->values.push_back(value);
    }
    return true;
}

bool RegistryTree::DeleteValue(std::string_view path, std::string_view name)
{
    const std::optional<std::string> canonical = CanonicalKeyPath(path);
    if (!canonical) {
        return false;
    }
    // Unlike FindKey, there is no root fallback here, so a root with no entry of its own counts as
    // missing.
    auto found = keys_.find(SortKey(*canonical));
    if (found == keys_.end()) {
        return false;
    }
    std::vector<RegValue>& values = found->second.values;
    const RegValue* existing = found->second.Find(name);
    if (existing == nullptr) {
        return false;
    }
    // Erases by index. existing points into values and is valid up to this erase.
    values.erase(values.begin() + (existing - values.data()));
    return true;
}

std::vector<std::string> RegistryTree::Subkeys(std::string_view path) const
{
    std::vector<std::string> names;
    const std::optional<std::string> canonical = CanonicalKeyPath(path);
    if (!canonical) {
        return names;
    }
    const std::string childPrefix = SortKey(*canonical) + '\x01';
    // Begins at the first entry at or after the child prefix and stops when the prefix no longer
    // matches. Only entries with no further 0x01 after the prefix are direct children. Names come
    // from the stored paths, so they keep their case, and they appear in folded-name order.
    for (auto it = keys_.lower_bound(childPrefix);
         it != keys_.end() && it->first.compare(0, childPrefix.size(), childPrefix) == 0; ++it) {
        if (it->first.find('\x01', childPrefix.size()) == std::string::npos) {
            names.push_back(it->second.path.substr(it->second.path.rfind('\\') + 1));
        }
    }
    return names;
}

std::vector<const RegKey*> RegistryTree::Keys() const
{
    // Keys come back in sort-key order, so every parent precedes its children.
    std::vector<const RegKey*> keys;
    keys.reserve(keys_.size());
    for (const auto& [sortKey, key] : keys_) {
        keys.push_back(&key);
    }
    return keys;
}

}  // namespace zyn
