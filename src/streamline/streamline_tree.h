// What the streamline dialog's tree shows: every category, group and family of a
// classification with its size estimate and its item text, in tree order. The dialog and the
// CLI both show it.
#pragma once

#include "streamline/classification.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace tw {

struct StreamlineTreeFamily {
    QString text;  // "12.5MB :mydrv.inf"
    uint64_t bytes = 0;
};

struct StreamlineTreeGroup {
    QString text;  // "200MB      显示适配器"
    uint64_t bytes = 0;
    QList<StreamlineTreeFamily> families;  // the group's members, in order
};

struct StreamlineTreeCategory {
    QString text;  // "驱动\t:1.5GB"
    uint64_t bytes = 0;
    QList<StreamlineTreeGroup> groups;
};

// versions × (the size of the first version's folder + 14450.5), whole bytes.
uint64_t EstimateFamilySize(const QString& root, const ComponentFamily& family);

// The tree of the categories, measuring every family once (on parallel workers).
QList<StreamlineTreeCategory> BuildStreamlineTree(const QString& root,
                                                  const QList<StreamlineCategory>& categories);

}  // namespace tw
