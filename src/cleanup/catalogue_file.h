// The cleanup catalogue as data: the rows of resources/cleanup_catalogue.xml, compiled into the
// program, and the one loader that reads and checks them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace tw {

// One row of the catalogue file.
struct CatalogueRow {
    QString id;            // lower-case letters, digits and '-', unique
    QString name;          // the list's text, unique
    QString relativePath;  // appended to the target's root
    uint32_t flags = 0;    // ITEM_* of cleanup_item.h
    QStringList includePatterns;
    QStringList excludePatterns;
    QString description;
};

struct CatalogueRows {
    std::vector<CatalogueRow> fixed;  // the items every scan builds, in order
    CatalogueRow oldAppVersions;      // the item the scan adds on the running 6.2 system
};

// Parses and checks a catalogue file. On failure returns false and sets error to a message
// that names the line and what is wrong; rows is then left unchanged.
bool ParseCatalogue(const QByteArray& data, CatalogueRows* rows, QString* error);

// The file compiled into the program (":/tarnwick/cleanup_catalogue.xml").
QByteArray BuiltInCatalogueFile();

// The compiled-in catalogue, parsed and checked on first use, then shared read-only by every
// thread. A compiled-in file that fails its checks is a defect of the build: the process ends
// with the loader's message.
const CatalogueRows& BuiltInCatalogue();

}  // namespace tw
