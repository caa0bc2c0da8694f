// One component of the store (arch, name, version line, culture) with all its installed
// versions, and the names it is known by: hive subkey, WinSxS folder, manifest file.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tw {

struct ComponentFamily {
    int32_t activeCount = -1;  // versions not marked "Removed"; -1 until counted
    QString arch;              // as written in the source name
    QString name;              // lower case, possibly abbreviated with ".."
    QString publicKeyToken;    // 16 characters
    QString majorMinor;        // first two parts of the version, e.g. "6.1"
    // Per version, same length and order: build "." revision, hash, marks of the hive scan.
    QStringList buildRevisions;
    QStringList hashes;
    QList<int32_t> versionFlags;
    QString culture;       // lower case; "none" when neutral
    QString identityName;  // full unabbreviated name, lower case; may be empty
    int64_t keepIndex = -1;

    // Number of complete versions (a build-revision, a hash and a flag each).
    qsizetype versionCount() const;

    // The WinSxS folder name of version i, which is also its subkey name under
    // DerivedData\Components. Empty when i is not a version of this family.
    QString FolderName(qsizetype i) const;
    // FolderName(i) + ".manifest"; empty when i is not a version of this family.
    QString ManifestName(qsizetype i) const;
    // name + "_" + arch + "_*": this driver's package folders in the driver store.
    QString DriverPackagePattern() const;
    // True when name is 32 lower-case hexadecimal digits (a deployment, not a component).
    bool IsHashedName() const;
    // Appends every complete version of other at the end of the per-version lists.
    void AppendVersions(const ComponentFamily& other);
    // Removes version i keeping the order of the others; keepIndex follows its version
    // (-1 when the kept version itself is removed). Out of range: nothing happens.
    void RemoveVersion(qsizetype i);
};

// The fields of a component name, as views of the text (name and culture as written).
struct ComponentNameFields {
    QStringView arch;
    QStringView name;
    QStringView publicKeyToken;
    QStringView majorMinor;
    QStringView buildRevision;
    QStringView culture;
    QStringView hash;
};

// Splits a component key name or manifest file name ("….manifest"):
//   arch _ name _ publicKeyToken _ major.minor.build.revision _ culture _ hash
// Returns nullopt for a text that is not a component name.
std::optional<ComponentNameFields> SplitComponentName(QStringView text);

// Takes a component key name or manifest file name apart. Returns nullopt for a text that is
// not a component name. A name whose build-revision is "0.0" gives a family with one hash, no
// build-revision and empty name, token and majorMinor, which InsertOrMerge drops.
std::optional<ComponentFamily> ParseComponentName(const QString& text, const QString& identityName);

// Whether two name fields of split names are one name: equal once lower-cased.
bool SameLowerCaseName(QStringView a, QStringView b);

// IsHashedName for the name field of a split name (compared lower case).
bool IsHashedComponentName(QStringView name);

// Adds a freshly parsed family to the list: merged into a family of the same name, culture,
// arch, majorMinor and identityName met while walking back over the families of that name at
// the end of the list, or appended. A family without build-revision is dropped.
void InsertOrMerge(QList<ComponentFamily>& list, const ComponentFamily& family);
// The same for one version given by its split name, its identity name (lower case) and its
// flag: what InsertOrMerge does with ParseComponentName(name, identityName) carrying the flag,
// without building the family first. Texts equal to those of the last families are shared.
void InsertOrMerge(QList<ComponentFamily>& list, const ComponentNameFields& fields,
                   QStringView identityName, int32_t flag);

// InsertOrMerge for a list built by many calls: the families of the name the list ends with
// (the only ones InsertOrMerge looks at) are indexed by their other key fields (culture, arch,
// major.minor, identity name), so a call takes the same short time however many families share
// a name. The list comes out exactly as InsertOrMerge makes it (the same families,
// versions and order; of several families that match, the last one merges). The list must
// change only through the index while the index is in use.
class FamilyIndex {
  public:
    explicit FamilyIndex(QList<ComponentFamily>& list);
    FamilyIndex(const FamilyIndex&) = delete;
    FamilyIndex& operator=(const FamilyIndex&) = delete;

    void insertOrMerge(const ComponentFamily& family);
    void insertOrMerge(const ComponentNameFields& fields, QStringView identityName, int32_t flag);

  private:
    template <typename Matches>
    qsizetype find(uint64_t key, const Matches& matches);
    void appended(uint64_t key, bool sameName);

    QList<ComponentFamily>& list_;
    qsizetype runStart_ = 0;  // the first family of the name the list ends with
    // Key of the culture, arch, major.minor and identity name -> the last family of the run
    // with it; made once the run is longer than a short walk.
    std::unordered_map<uint64_t, qsizetype> run_;
    bool indexed_ = false;
};

// The families of a list by their five key fields (name, culture, arch, majorMinor and
// identityName, compared exactly): the last family with the key of a given one, found in the
// same short time however long the list is. The list must not change while it is in use.
class FamilyKeyLookup {
  public:
    explicit FamilyKeyLookup(const QList<ComponentFamily>& list);
    // The family with the greatest index whose key equals family's, or null.
    const ComponentFamily* last(const ComponentFamily& family) const;

  private:
    const QList<ComponentFamily>& list_;
    std::unordered_map<uint64_t, qsizetype> last_;  // key -> the last family with it
};

// Removes family i by moving the last family into its place. Out of range: nothing happens.
void RemoveFamilyAt(QList<ComponentFamily>& list, qsizetype i);

// False for a text that must not become one component of a path: empty, "." or "..", or
// holding '\', '/' or NUL. Abbreviations like "a..ence" inside a name are fine.
bool IsSafePathComponent(QStringView component);

}  // namespace tw

// Every member is a Qt value type that may be moved in memory.
Q_DECLARE_TYPEINFO(tw::ComponentFamily, Q_RELOCATABLE_TYPE);
