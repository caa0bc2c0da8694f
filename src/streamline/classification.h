// Sorting a target's optional component families into the categories and groups that
// streamlining offers: drivers of other providers by device class, languages, fonts, input
// methods, rarely used programs and tablet components.
#pragma once

#include "componentstore/component_family.h"
#include "platform/files.h"
#include "toolkit/scan_log.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace tw {

struct StreamlineGroup {
    QString name;
    QList<ComponentFamily> members;
};

struct StreamlineCategory {
    QString title;
    QList<StreamlineGroup> groups;
};

// What a streamline run works on for one target (root ends with "\").
struct StreamlineState {
    QString root;
    QList<ComponentFamily> pool;     // found and not classified
    QList<ComponentFamily> drivers;  // driver families whose class is not known
    QList<StreamlineCategory> categories;
    QList<ComponentFamily> chosen;
    QStringList driverFiles;  // relative to root
};

// The order in which Windows lists a folder, for names listed by ListNames: entries sorted by
// their upper-cased names, entries of the same upper-cased name in the order given. Sorted on
// parallel workers.
void SortAsListed(std::vector<platform::NameListing::Entry>* entries);

// Appends the group, or its members to the category's last group of the same name.
void AddGroup(StreamlineCategory& category, StreamlineGroup group);

// The family's key for the name rules: its identity name, else its name.
QString FamilyKey(const ComponentFamily& family);

// Classifies state.pool into state.categories, logging to log. notice is called (at most
// once) when some INF file could not be read or named; it must not wait for the user.
void ClassifyComponents(StreamlineState& state, ScanLog& log, const std::function<void()>& notice);

}  // namespace tw
