// Statistic sets (datasets): named, ordered collections of statistic items.
//
// A set owns its items, kept in display order. Its time item gives the x values of its graphs
// (the elapsed seconds). tCsvFileSet is a set read from a CSV log; the live set, tKzStatSet,
// is in kzstatset.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/statitem.h"

// Posts a message to the window that handles a set's samples; must not block.
using tNotifyPost = std::function<void(unsigned message)>;

class tStatSet {
public:
    tStatSet() = default;
    virtual ~tStatSet() = default;
    tStatSet(const tStatSet&) = delete;
    tStatSet& operator=(const tStatSet&) = delete;

    // Sets where the set posts its sample message, and the message.
    void SetNotifyTarget(tNotifyPost post, unsigned message);
    // Returns the first item whose name equals name exactly, or null.
    iStatItem* FindItem(const std::string& name) const;
    // Returns item index, or null past either end.
    iStatItem* GetItem(int index) const;
    // Returns the number of items shown.
    virtual int GetCount() const;
    // Sets the item that gives each row's time.
    void SetTimeItem(iStatItem* item) { m_timeItem = item; }
    // Returns the item that gives each row's time, or null.
    iStatItem* GetTimeItem() const { return m_timeItem; }
    // Sets the set's name.
    void SetName(std::string name) { m_name = std::move(name); }
    // Returns the set's name.
    const std::string& GetName() const { return m_name; }

protected:
    std::vector<std::unique_ptr<iStatItem>> m_items;  // owned, display order
    iStatItem* m_timeItem = nullptr;                  // one of m_items, or null
    tNotifyPost m_notifyPost;                         // where sample messages go
    unsigned m_notifyMessage = 0;                     // the sample message
    std::string m_name;                               // shown in titles and graph legends
};

// A set read from a CSV log: one tFileStatItem per column, named by the header row.
class tCsvFileSet final : public tStatSet {
public:
    // Reads a log file. On success the set holds its columns, is named after the file (without
    // folder) and its second column is the time item. A file that cannot be read, or a row with
    // a field beyond the header's columns, fails and leaves the set empty.
    bool Load(const std::string& path);
    // Reads a log from text already in memory; as Load, without naming the set.
    bool LoadText(std::string text);
};
