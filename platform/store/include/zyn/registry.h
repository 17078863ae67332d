// The registry store: the machine root's registry, one text file in the .reg export format.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Vantrel Software\ZYN]
//   "MaxCacheSizeMB"=dword:00000800
//   "Name"="text with \\ and \" escaped"
//   @="the default value"
//   "Blob"=hex:01,02,03
//   "List"=hex(7):41,00,00,00,00,00            (REG_MULTI_SZ, UTF-16LE)
//   "Path"=hex(2):25,00,00,00                  (REG_EXPAND_SZ, UTF-16LE)
//   "Big"=hex(b):01,00,00,00,00,00,00,00       (REG_QWORD, little-endian)
//
// Hex lists may continue on the next line after a trailing backslash; lines starting with ';'
// are comments. The file is UTF-8 (a UTF-8 or UTF-16LE byte-order mark is accepted on reading).
//
// Key paths: a root key and its subkeys separated by backslashes. Roots are written out in full
// (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_CONFIG);
// the short forms HKLM, HKCU, HKCR, HKU, HKCC and the kernel forms \Registry\Machine and
// \Registry\User are accepted everywhere a path is taken. Key and value names compare without
// regard to ASCII case and keep the case they were created with. The value name "" is the
// key's default value (@ in the file).
//
// Value data are the bytes Windows stores: REG_DWORD 4 bytes and REG_QWORD 8 bytes
// little-endian; REG_SZ and REG_EXPAND_SZ UTF-16LE with a terminating NUL; REG_MULTI_SZ UTF-16LE
// strings each NUL-terminated, then one more NUL. RegValue has helpers to build and read them.
//
// Concurrency: every change is a read-modify-write under an exclusive flock on "<file>.lock",
// written to a temporary file, synced and renamed over the registry file, so a reader never sees
// half a write and two writers (threads or processes) never lose each other's changes. Reads
// take the same lock shared. An absent file is an empty registry. A file that does not parse
// is never overwritten: every call answers RegStatus::BadFile with a message naming the file
// and the line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyn {

// Value types, with the numbers Windows gives them.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// The registry file's name inside the machine root.
inline constexpr const char* kRegistryFileName = "registry.reg";

// One named value.
struct RegValue {
    std::string name;  // "" is the default value
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;  // the bytes as Windows stores them (see above)

    // Builds a REG_DWORD value.
    static RegValue Dword(std::string name, std::uint32_t value);
    // Builds a REG_QWORD value.
    static RegValue Qword(std::string name, std::uint64_t value);
    // Builds a REG_SZ (or, with type kRegExpandSz, REG_EXPAND_SZ) value from UTF-8 text.
    static RegValue String(std::string name, std::string_view text, std::uint32_t type = kRegSz);
    // Builds a REG_MULTI_SZ value from UTF-8 strings.
    static RegValue MultiString(std::string name, const std::vector<std::string>& strings);
    // Builds a REG_BINARY value.
    static RegValue Binary(std::string name, std::vector<std::uint8_t> bytes);

    // The number of a REG_DWORD value of 4 bytes; nothing for another type or size.
    std::optional<std::uint32_t> AsDword() const;
    // The number of a REG_QWORD value of 8 bytes; nothing for another type or size.
    std::optional<std::uint64_t> AsQword() const;
    // The UTF-8 text of a REG_SZ or REG_EXPAND_SZ value, up to its first NUL.
    std::optional<std::string> AsString() const;
    // The UTF-8 strings of a REG_MULTI_SZ value.
    std::optional<std::vector<std::string>> AsMultiString() const;

    bool operator==(const RegValue&) const = default;
};

// One key: its full path as first created (canonical root name) and its values in the order
// they were first set.
struct RegKey {
    std::string path;
    std::vector<RegValue> values;

    // The value of that name (case-insensitive), or null.
    const RegValue* Find(std::string_view name) const;
};

enum class RegStatus {
    Ok,
    KeyNotFound,
    ValueNotFound,
    InvalidPath,  // no known root key, an empty component, a line break in a name, a root deleted
    BadFile,      // the registry file does not parse; message names file and line
    IoError,      // the file or its lock could not be read or written; message says which
};

// The result of a store call: Ok, or a status with a message for people.
struct RegResult {
    RegStatus status = RegStatus::Ok;
    std::string message;

    bool ok() const { return status == RegStatus::Ok; }
    explicit operator bool() const { return ok(); }
};

// Turns a path in any accepted form into the canonical one (HKEY_LOCAL_MACHINE\Software\X):
// root spelled in full, no empty components; the case of the components is kept; one trailing
// backslash is dropped. Nothing when the root is unknown, or a component is empty or holds a
// line break.
std::optional<std::string> CanonicalKeyPath(std::string_view path);

// The whole content of a registry file: keys ordered parent before children, siblings in
// case-insensitive name order. Used by the store and by tools that import or export .reg text.
class RegistryTree {
public:
    // The key at a canonical or accepted path, or null.
    const RegKey* FindKey(std::string_view path) const;
    // The key at that path, created with its missing parents when absent; null for a bad path.
    RegKey* CreateKey(std::string_view path, bool* created = nullptr);
    // Removes the key and all its subkeys; false when it did not exist. Root keys stay.
    bool DeleteKey(std::string_view path);
    // Sets one value of a key (creating the key); false for a bad path.
    bool SetValue(std::string_view path, const RegValue& value);
    // Removes one value; false when the key or value did not exist.
    bool DeleteValue(std::string_view path, std::string_view name);
    // The names of the direct subkeys of a key, in case-insensitive order.
    std::vector<std::string> Subkeys(std::string_view path) const;
    // All keys, parents before children.
    std::vector<const RegKey*> Keys() const;

    // Parses .reg text; fileName names the source in error messages ("<file>:<line>: ...").
    static RegResult Parse(std::string_view text, const std::string& fileName, RegistryTree* tree);
    // Writes the tree as .reg text (header line, a blank line before every key, CRLF-free).
    std::string Format() const;

private:
    std::map<std::string, RegKey> keys_;  // by sort key: folded path with '\' as '\x01'
};

// The store over one registry file. Cheap to make; holds no open file between calls.
class RegistryStore {
public:
    explicit RegistryStore(std::string filePath);
    // The store of the machine root in force (RootFile(kRegistryFileName)).
    static RegistryStore ForRoot();

    const std::string& FilePath() const { return filePath_; }

    // Reads one key: its values (and, when subkeys is given, its direct subkeys' names).
    RegResult ReadKey(std::string_view path, RegKey* key, std::vector<std::string>* subkeys = nullptr) const;
    // Reads one value; KeyNotFound or ValueNotFound when absent.
    RegResult QueryValue(std::string_view path, std::string_view name, RegValue* value) const;
    // Sets one value, creating the key and its parents when absent.
    RegResult SetValue(std::string_view path, const RegValue& value);
    // Deletes one value; KeyNotFound or ValueNotFound when absent.
    RegResult DeleteValue(std::string_view path, std::string_view name);
    // Creates a key and its parents; created tells whether it was new.
    RegResult CreateKey(std::string_view path, bool* created = nullptr);
    // Deletes a key with all its subkeys; KeyNotFound when absent.
    RegResult DeleteKey(std::string_view path);
    // The direct subkeys' names of a key, in case-insensitive order.
    RegResult EnumSubkeys(std::string_view path, std::vector<std::string>* names) const;
    // The values of a key, in the order they were first set.
    RegResult EnumValues(std::string_view path, std::vector<RegValue>* values) const;

    // Reads the whole file under the shared lock.
    RegResult Load(RegistryTree* tree) const;
    // One read-modify-write under the exclusive lock: edit may change the tree and answers Ok to
    // have it written, anything else to leave the file as it was (that result is returned).
    RegResult Update(const std::function<RegResult(RegistryTree&)>& edit);

private:
    std::string filePath_;
};

}  // namespace zyn
