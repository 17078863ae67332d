// The registry store: one .reg file read under a shared lock and replaced atomically under an
// exclusive one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filelock.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace zyn {
namespace {

// Builds an IoError result such as "cannot create <path>.tmp: <reason>". The errno value is passed
// in because callers that run close or unlink first must capture errno beforehand, since those
// calls may overwrite it.
RegResult IoError(const std::string& what, const std::string& path, int error)
{
    return {RegStatus::IoError, what + " " + path + ": " + std::strerror(error)};
}

// Quotes the path exactly as the caller gave it, since a path that fails CanonicalKeyPath has no
// canonical form to show.
RegResult BadPath(std::string_view path)
{
    return {RegStatus::InvalidPath, "bad registry key path \"" + std::string(path) + "\""};
}

// Reads and parses the registry file; an absent file is an empty tree.
RegResult ReadTree(const std::string& filePath, RegistryTree* tree, std::string* text)
{
    // The caller's text is cleared so that an absent file leaves it empty. Update compares against
    // that empty text, so an absent file still gets written on the first change.
    text->clear();
    if (std::string error = ReadWholeFile(filePath, text); !error.empty()) {
        // An absent file is an empty registry, not an error. The tree is reset because the caller
        // may pass one that already holds keys.
        if (error == kFileAbsent) {
            *tree = RegistryTree();
            return {};
        }
        // ReadWholeFile's error text already names the file, so it is passed on unchanged.
        return {RegStatus::IoError, error};
    }
    // A parse failure comes back as BadFile. Update returns it before calling edit, so a damaged
    // file is never replaced.
    return RegistryTree::Parse(*text, filePath, tree);
}

// Writes text to a temporary file beside path, syncs it and renames it over path, then syncs
// the directory so the rename itself is durable.
RegResult ReplaceFile(const std::string& path, const std::string& text)
{
    // The temporary sits beside the target so the rename stays within one directory. Its fixed
    // name is shared by writers, who are kept apart by the exclusive lock that Update holds around
    // this call.
    const std::string temporary = path + ".tmp";
    // O_TRUNC discards anything left in the temporary by an earlier attempt that failed before its
    // unlink.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
        return IoError("cannot create", temporary, errno);
    }
    // On every failure path the temporary is unlinked and the registry file is left untouched.
    if (std::string error = WriteAll(fd, text.data(), text.size(), temporary); !error.empty()) {
        close(fd);
        unlink(temporary.c_str());
        return {RegStatus::IoError, error};
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the registry
    // name pointing at a file whose contents were never written.
    if (fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return IoError("cannot sync", temporary, error);
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return IoError("cannot replace", path, error);
    }
    // SyncDirectoryOf reports nothing, so a failed directory sync does not turn into an error
    // here.
    SyncDirectoryOf(path);
    return {};
}

}  // namespace

RegistryStore::RegistryStore(std::string filePath) : filePath_(std::move(filePath)) {}

RegistryStore RegistryStore::ForRoot() { return RegistryStore(RootFile(kRegistryFileName)); }

RegResult RegistryStore::Load(RegistryTree* tree) const
{
    // Replacement is atomic, so a reader that cannot take the lock (no write access to the
    // directory) still reads a whole file.
    FileLock lock(filePath_ + ".lock", FileLock::Shared);
    // The text is only needed by Update for its unchanged-check, so it is dropped here. The lock
    // is released when Load returns.
    std::string text;
    return ReadTree(filePath_, tree, &text);
}

RegResult RegistryStore::Update(const std::function<RegResult(RegistryTree&)>& edit)
{
    // The lock file lives in the same directory as the registry file, so that directory must exist
    // before the lock can be created.
    if (std::string error = MakeParentDirectories(filePath_); !error.empty()) {
        return {RegStatus::IoError, error};
    }
    // The lock is held across the read, the edit and the replace until it is destroyed at return.
    // Two writers therefore each see the other's committed change.
    FileLock lock(filePath_ + ".lock", FileLock::Exclusive);
    if (!lock.error().empty()) {
        return {RegStatus::IoError, lock.error()};
    }
    RegistryTree tree;
    std::string before;
    if (RegResult result = ReadTree(filePath_, &tree, &before); !result) {
        return result;  // a file that does not parse is never overwritten
    }
    // A non-Ok result from edit is handed back as it is, and nothing is written.
    if (RegResult result = edit(tree); !result) {
        return result;
    }
    const std::string after = tree.Format();
    // Equal text means the edit changed nothing, for example setting a value to the same data, so
    // the file is not rewritten.
    if (after == before) {
        return {};
    }
    return ReplaceFile(filePath_, after);
}

// The path is checked before loading, so a bad path answers InvalidPath even when the file is
// absent or does not parse. The not-found message shows the canonical form: "HKLM\Software\X"
// gives "no registry key HKEY_LOCAL_MACHINE\Software\X".
RegResult RegistryStore::ReadKey(std::string_view path, RegKey* key, std::vector<std::string>* subkeys) const
{
    if (!CanonicalKeyPath(path)) {
        return BadPath(path);
    }
    RegistryTree tree;
    if (RegResult result = Load(&tree); !result) {
        return result;
    }
    const RegKey* found = tree.FindKey(path);
    if (found == nullptr) {
        return {RegStatus::KeyNotFound, "no registry key " + *CanonicalKeyPath(path)};
    }
    *key = *found;
    if (subkeys != nullptr) {
        *subkeys = tree.Subkeys(path);
    }
    return {};
}

RegResult RegistryStore::QueryValue(std::string_view path, std::string_view name, RegValue* value) const
{
    RegKey key;
    if (RegResult result = ReadKey(path, &key); !result) {
        return result;
    }
    const RegValue* found = key.Find(name);
    if (found == nullptr) {
        // key.path keeps the case the key was created with, which can differ from the case of the
        // path asked for.
        return {RegStatus::ValueNotFound, "no value \"" + std::string(name) + "\" in " + key.path};
    }
    *value = *found;
    return {};
}

// Validation happens before Update, so bad input neither creates directories nor takes the lock.
// The result of tree.SetValue is not needed, because the path was already checked.
RegResult RegistryStore::SetValue(std::string_view path, const RegValue& value)
{
    if (!CanonicalKeyPath(path)) {
        return BadPath(path);
    }
    // Quote escapes only backslash and quote, so a line break in a value name would split its line
    // in the written file.
    if (value.name.find_first_of("\r\n") != std::string::npos) {
        return {RegStatus::InvalidPath, "a value name cannot hold a line break"};
    }
    return Update([&](RegistryTree& tree) {
        tree.SetValue(path, value);
        return RegResult{};
    });
}

RegResult RegistryStore::DeleteValue(std::string_view path, std::string_view name)
{
    if (!CanonicalKeyPath(path)) {
        return BadPath(path);
    }
    // tree.DeleteValue answers false for a missing key as well as for a missing value, so the key
    // is looked up first to tell the two apart.
    return Update([&](RegistryTree& tree) {
        if (tree.FindKey(path) == nullptr) {
            return RegResult{RegStatus::KeyNotFound, "no registry key " + *CanonicalKeyPath(path)};
        }
        if (!tree.DeleteValue(path, name)) {
            return RegResult{RegStatus::ValueNotFound, "no value \"" + std::string(name) + "\" in " +
                                                           *CanonicalKeyPath(path)};
        }
        return RegResult{};
    });
}

RegResult RegistryStore::CreateKey(std::string_view path, bool* created)
{
    if (!CanonicalKeyPath(path)) {
        return BadPath(path);
    }
    // When the key already exists, created is set false and the formatted text equals the file, so
    // nothing is written.
    return Update([&](RegistryTree& tree) {
        tree.CreateKey(path, created);
        return RegResult{};
    });
}

RegResult RegistryStore::DeleteKey(std::string_view path)
{
    if (!CanonicalKeyPath(path)) {
        return BadPath(path);
    }
    // The check runs on the canonical form, where a bare root has no backslash. Both "HKLM" and
    // "HKLM\" become "HKEY_LOCAL_MACHINE" and are refused.
    if (CanonicalKeyPath(path)->find('\\') == std::string::npos) {
        return {RegStatus::InvalidPath, "a root key cannot be deleted"};
    }
    return Update([&](RegistryTree& tree) {
        if (!tree.DeleteKey(path)) {
            return RegResult{RegStatus::KeyNotFound, "no registry key " + *CanonicalKeyPath(path)};
        }
        return RegResult{};
    });
}

// Reuses ReadKey with names as its subkeys output; the key's values are discarded.
RegResult RegistryStore::EnumSubkeys(std::string_view path, std::vector<std::string>* names) const
{
    RegKey key;
    return ReadKey(path, &key, names);
}

// On failure *values is left as it was; it is only moved into on success.
RegResult RegistryStore::EnumValues(std::string_view path, std::vector<RegValue>* values) const
{
    RegKey key;
    RegResult result = ReadKey(path, &key);
    if (result) {
        *values = std::move(key.values);
    }
    return result;
}

}  // namespace zyn
