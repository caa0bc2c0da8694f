/*
 * Splits component folder and manifest names into fields and collects them into families, which
 * hold the versions that share name, culture, arch, major.minor and identity name. A family keeps
 * its versions in parallel lists, where one index means one version. SplitComponentName yields
 * views, and InsertOrMerge or FamilyIndex either adds them to a matching family or appends a new
 * one. Both look only at the run of equal names at the end of the list, so families of one name
 * must arrive together. FamilyKeyLookup searches a finished list instead.
 */
#include "componentstore/component_family.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

namespace {

const QLatin1StringView kManifestSuffix(".manifest");
constexpr qsizetype kTokenLength = 16;
// Room for the usual few versions of a component without growing the lists.
constexpr qsizetype kUsualVersions = 4;

bool IsLowerHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

bool IsAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

// Whether lowered is text made lower case, as QString::toLower makes it. Up to the first
// character beyond ASCII the two are compared as they go; from there on toLower decides.
bool IsLowerCaseOf(const QString& lowered, QStringView text) {
    const char16_t* l = reinterpret_cast<const char16_t*>(lowered.constData());
    const char16_t* t = reinterpret_cast<const char16_t*>(text.data());
    // The sizes are not compared up front: lower-casing text beyond ASCII can change its length,
    // so a difference proves nothing until the walk has seen only ASCII.
    const qsizetype n = text.size(), ln = lowered.size();
    qsizetype i = 0;
#if defined(__SSE2__)
    // Every merged version compares its name: eight characters at a time where the processor
    // can. A piece holding a character beyond ASCII goes to toLower at once, which answers
    // as the walk would (the ASCII characters before it map one to one).
    const __m128i beyondAscii = _mm_set1_epi16(short(0xFF80)), zero = _mm_setzero_si128();
    // The limits lie one outside A to Z because the comparisons are strict. They are also signed,
    // which does no harm, since the test for ASCII comes first.
    const __m128i beforeA = _mm_set1_epi16('A' - 1), afterZ = _mm_set1_epi16('Z' + 1);
    const __m128i caseBit = _mm_set1_epi16(0x20);
    // Both lengths limit the loop, so neither string is read past its end; the loop after it
    // handles what is left.
    for (; i + 8 <= n && i + 8 <= ln; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, beyondAscii), zero)) != 0xFFFF)
            return lowered == text.toString().toLower();
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi16(v, beforeA), _mm_cmplt_epi16(v, afterZ));
        // Setting the bit turns 'A' (0x41) into 'a' (0x61). The mask confines this to capitals, as
        // '_' (0x5F) would otherwise become 0x7F.
        const __m128i lower = _mm_or_si128(v, _mm_and_si128(upper, caseBit));
        const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(lower, want)) != 0xFFFF) return false;
    }
#endif
    for (; i < n; ++i) {
        const char16_t c = t[i];
        if (c >= 0x80) return lowered == text.toString().toLower();
        if (i >= ln || l[i] != AsciiLower(c)) return false;
    }
    // All of text matched, but lowered may still go on, as "abc" does against "AB".
    return ln == n;
}

QString LowerCase(QStringView text) {
    return text.toString().toLower();
}

// The text, sharing the string of a family nearby when one holds the same.
QString SharedText(QStringView text, std::initializer_list<const QString*> nearby) {
    // QString is implicitly shared, so returning the candidate costs no new text buffer. Null
    // candidates are skipped, which lets callers pass the fields of a family that may not exist.
    for (const QString* candidate : nearby)
        if (candidate && *candidate == text) return *candidate;
    return text.toString();
}

QString SharedLowerCase(QStringView text, std::initializer_list<const QString*> nearby) {
    // ASCII text is compared without making a lower-case copy, so a hit needs no allocation.
    for (const QString* candidate : nearby)
        if (candidate && IsLowerCaseOf(*candidate, text)) return *candidate;
    return LowerCase(text);
}

// A build-revision text, shared with an equal one of the families at the end of the list.
QString SharedBuildRevision(QStringView text, const QList<ComponentFamily>& list) {
    // Only the last two families are searched, which bounds the cost for a long list: with ten
    // families, those at 9 and 8.
    for (qsizetype i = list.size() - 1; i >= 0 && i >= list.size() - 2; --i)
        for (const QString& known : list[i].buildRevisions)
            if (known == text) return known;
    return text.toString();
}

}  // namespace

// A version counts only when all three lists have an entry for it, so the smallest size is the
// answer. A family with one hash but no build revision has no versions.
qsizetype ComponentFamily::versionCount() const {
    return std::min({buildRevisions.size(), hashes.size(), versionFlags.size()});
}

// Puts the name back together from the split parts, so majorMinor "6.1" and build revision
// "7601.2" give "6.1.7601.2". The flags are not needed, so only the two lists that are read limit
// the index; outside them the result is empty.
QString ComponentFamily::FolderName(qsizetype i) const {
    if (i < 0 || i >= buildRevisions.size() || i >= hashes.size()) return {};
    const QChar u = QLatin1Char('_');
    return arch + u + name + u + publicKeyToken + u + majorMinor + QLatin1Char('.') +
           buildRevisions[i] + u + culture + u + hashes[i];
}

QString ComponentFamily::ManifestName(qsizetype i) const {
    QString folder = FolderName(i);
    // Passes the empty result on, so a bad index never yields a bare ".manifest".
    if (folder.isEmpty()) return {};
    return folder + kManifestSuffix;
}

QString ComponentFamily::DriverPackagePattern() const {
    return name + QLatin1Char('_') + arch + QLatin1String("_*");
}

// Tests for lower-case digits only, which suits names stored by LowerCase. IsHashedComponentName
// takes raw names in either case.
bool ComponentFamily::IsHashedName() const {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), IsLowerHexDigit);
}

// Copies complete versions only. The receiving lists must be equally long beforehand, or the new
// entries would land at different indexes.
void ComponentFamily::AppendVersions(const ComponentFamily& other) {
    const qsizetype count = other.versionCount();
    for (qsizetype i = 0; i < count; ++i) {
        buildRevisions.append(other.buildRevisions[i]);
        hashes.append(other.hashes[i]);
        versionFlags.append(other.versionFlags[i]);
    }
}

void ComponentFamily::RemoveVersion(qsizetype i) {
    // The lists may differ in length, so the index is checked against the longest and then against
    // each list on its own.
    const qsizetype longest = std::max({buildRevisions.size(), hashes.size(), versionFlags.size()});
    if (i < 0 || i >= longest) return;
    if (i < buildRevisions.size()) buildRevisions.removeAt(i);
    if (i < hashes.size()) hashes.removeAt(i);
    if (i < versionFlags.size()) versionFlags.removeAt(i);
    // keepIndex must go on naming the same version. At 3, removing version 1 moves it to 2,
    // removing 3 clears it to -1, and removing 5 leaves it alone.
    if (keepIndex > i)
        --keepIndex;
    else if (keepIndex == i)
        keepIndex = -1;
}

// Works from both ends, because the name in the middle may itself contain underscores.
// "x86_a_b_0123456789abcdef_6.1.7601.2_none_12ab" gives arch x86, name a_b, the 16-character
// token, major.minor 6.1, build revision 7601.2, culture none and hash 12ab. The fields are views
// into text, so its characters must outlive them. A name of another shape gives nullopt.
std::optional<ComponentNameFields> SplitComponentName(QStringView text) {
    qsizetype n = text.size();
    // The last character is checked first, which spares most folder names the case-insensitive
    // comparison.
    if (n > 0 && (text.back() == u't' || text.back() == u'T') &&
        text.endsWith(kManifestSuffix, Qt::CaseInsensitive))
        n -= kManifestSuffix.size();

    // From the right end: the separators before hash, culture and version.
    qsizetype separators[3];
    int found = 0;
    for (qsizetype i = n - 1; i >= 0 && found < 3; --i)
        if (text[i] == u'_') separators[found++] = i;
    if (found < 3) return std::nullopt;
    const qsizetype hashSep = separators[0], cultureSep = separators[1], versionSep = separators[2];
    // The hash and the culture must not be empty.
    if (hashSep + 1 >= n || cultureSep + 1 >= hashSep) return std::nullopt;

    // The version between them has exactly four non-empty dotted parts.
    qsizetype dots[3];
    found = 0;
    for (qsizetype i = cultureSep - 1; i > versionSep; --i) {
        if (text[i] != u'.') continue;
        // A fourth dot means five parts or more, which is no version.
        if (found == 3) return std::nullopt;
        dots[found++] = i;
    }
    if (found < 3) return std::nullopt;
    const qsizetype revisionDot = dots[0], buildDot = dots[1], minorDot = dots[2];
    // Neighbouring separators would leave a part empty, as in "6..7601.2".
    if (minorDot <= versionSep + 1 || buildDot <= minorDot + 1 || revisionDot <= buildDot + 1 ||
        cultureSep <= revisionDot + 1)
        return std::nullopt;

    // From the left end: arch, then the 16-character token just before the version, with no
    // separator inside it.
    const qsizetype archSep = text.indexOf(u'_');
    // The token has a fixed length, so its separator is found by counting back. In the example
    // above the version separator is at 24, which gives 24 - 16 - 1 = 7.
    const qsizetype tokenSep = versionSep - kTokenLength - 1;
    // The order of the tests matters: a short text can make tokenSep negative, and the second test
    // rejects that before the character is read. It also rejects an empty name.
    if (archSep <= 0 || tokenSep <= archSep + 1 || text[tokenSep] != u'_') return std::nullopt;
    for (qsizetype i = tokenSep + 1; i < versionSep; ++i)
        if (text[i] == u'_') return std::nullopt;

    ComponentNameFields fields;
    fields.arch = text.first(archSep);
    fields.name = text.sliced(archSep + 1, tokenSep - archSep - 1);
    fields.publicKeyToken = text.sliced(tokenSep + 1, kTokenLength);
    fields.majorMinor = text.sliced(versionSep + 1, buildDot - versionSep - 1);
    fields.buildRevision = text.sliced(buildDot + 1, cultureSep - buildDot - 1);
    fields.culture = text.sliced(cultureSep + 1, hashSep - cultureSep - 1);
    fields.hash = text.sliced(hashSep + 1, n - hashSep - 1);
    return fields;
}

std::optional<ComponentFamily> ParseComponentName(const QString& text,
                                                  const QString& identityName) {
    const std::optional<ComponentNameFields> fields = SplitComponentName(text);
    if (!fields) return std::nullopt;
    ComponentFamily family;
    family.identityName = identityName;
    family.hashes.append(fields->hash.toString());
    family.arch = fields->arch.toString();
    family.culture = LowerCase(fields->culture);
    // For "0.0" the family is returned with its hash, arch, culture and identity name only. It has
    // no build revision, so InsertOrMerge ignores it.
    if (fields->buildRevision == QLatin1String("0.0")) return family;
    family.buildRevisions.append(fields->buildRevision.toString());
    family.versionFlags.append(0);
    family.majorMinor = fields->majorMinor.toString();
    family.publicKeyToken = fields->publicKeyToken.toString();
    family.name = LowerCase(fields->name);
    return family;
}

bool SameLowerCaseName(QStringView a, QStringView b) {
    // Beyond ASCII the full lower-casing decides, and the lengths may only be compared once that
    // case is out of the way.
    if (!IsAscii(a) || !IsAscii(b)) return LowerCase(a) == LowerCase(b);
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i].unicode()) != AsciiLower(b[i].unicode())) return false;
    return true;
}

bool IsHashedComponentName(QStringView name) {
    if (!IsAscii(name)) {
        // The length is tested after lower-casing, which can change it.
        const QString lowered = LowerCase(name);
        return lowered.size() == 32 && std::all_of(lowered.begin(), lowered.end(), IsLowerHexDigit);
    }
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](QChar c) {
               return IsLowerHexDigit(QChar(AsciiLower(c.unicode())));
           });
}

namespace {

// A run of families of one name this short is walked as InsertOrMerge walks it.
constexpr qsizetype kWalkedRun = 8;

// The key of a family within the families of its name: culture, arch, major.minor and
// identity name, each closed by a mark no text holds.
class KeyHash {
  public:
    KeyHash& add(QStringView text) {
        for (QChar c : text) mix(c.unicode());
        // The mark lies above the largest UTF-16 unit, so "ab" then "c" feeds different units than
        // "a" then "bc".
        mix(0x10000);
        return *this;
    }
    // The text as LowerCase gives it.
    KeyHash& addLowerCase(QStringView text) {
        // Must feed the same units as add does for text already in lower case, because both kinds
        // of key are looked up in one map.
        if (!IsAscii(text)) return add(LowerCase(text));
        for (QChar c : text) mix(AsciiLower(c.unicode()));
        mix(0x10000);
        return *this;
    }
    // Folds high bits into the low ones, where a hash table is likely to look.
    uint64_t value() const { return h_ ^ (h_ >> 29); }

  private:
    void mix(uint32_t unit) { h_ = (h_ ^ unit) * 0x100000001b3ULL; }
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The name is left out because FamilyIndex uses this key within a run of one name. The fields must
// come in the same order as in the overload for split names, or a family and its split form would
// get different keys.
uint64_t RunKey(const ComponentFamily& f) {
    return KeyHash().add(f.culture).add(f.arch).add(f.majorMinor).add(f.identityName).value();
}

uint64_t RunKey(const ComponentNameFields& fields, QStringView identityName) {
    return KeyHash()
        .addLowerCase(fields.culture)
        .add(fields.arch)
        .add(fields.majorMinor)
        .add(identityName)
        .value();
}

// Includes the name, since FamilyKeyLookup searches across the whole list.
uint64_t FullKey(const ComponentFamily& f) {
    return KeyHash()
        .add(f.name)
        .add(f.culture)
        .add(f.arch)
        .add(f.majorMinor)
        .add(f.identityName)
        .value();
}

// What InsertOrMerge compares, the name aside.
bool SameRunKey(const ComponentFamily& existing, const ComponentFamily& family) {
    return existing.culture == family.culture && existing.arch == family.arch &&
           existing.majorMinor == family.majorMinor && existing.identityName == family.identityName;
}

bool SameRunKey(const ComponentFamily& existing, const ComponentNameFields& fields,
                QStringView identityName) {
    // The stored culture is already lower case while the split one is raw, hence the one-sided
    // comparison.
    return IsLowerCaseOf(existing.culture, fields.culture) && existing.arch == fields.arch &&
           existing.majorMinor == fields.majorMinor && existing.identityName == identityName;
}

// Adds one entry to each of the three lists, which keeps their indexes aligned.
void AppendSplitVersion(ComponentFamily& existing, const ComponentNameFields& fields, int32_t flag,
                        const QList<ComponentFamily>& list) {
    existing.buildRevisions.append(SharedBuildRevision(fields.buildRevision, list));
    existing.hashes.append(fields.hash.toString());
    existing.versionFlags.append(flag);
}

// A family of one split version; name is the lower-case name when a family of the list has it.
ComponentFamily SplitFamily(const ComponentNameFields& fields, QStringView identityName,
                            int32_t flag, const QList<ComponentFamily>& list, const QString* name) {
    // Names often arrive in order, so the last family is the likeliest to hold the same texts.
    // Nothing is shared when the list is empty.
    const ComponentFamily* last = list.isEmpty() ? nullptr : &list.last();
    ComponentFamily family;
    family.arch = SharedText(fields.arch, {last ? &last->arch : nullptr});
    family.name = name ? *name : LowerCase(fields.name);
    family.publicKeyToken =
        SharedText(fields.publicKeyToken, {last ? &last->publicKeyToken : nullptr});
    family.majorMinor = SharedText(fields.majorMinor, {last ? &last->majorMinor : nullptr});
    family.culture = SharedLowerCase(fields.culture, {last ? &last->culture : nullptr});
    family.identityName = SharedText(identityName, {last ? &last->identityName : nullptr});
    family.buildRevisions.reserve(kUsualVersions);
    family.hashes.reserve(kUsualVersions);
    family.buildRevisions.append(SharedBuildRevision(fields.buildRevision, list));
    family.hashes.append(fields.hash.toString());
    family.versionFlags.append(flag);
    return family;
}

}  // namespace

// Walks back from the end and stops at the first other name, so a match before that point is not
// found and a second family is appended. A family without build revisions is dropped.
void InsertOrMerge(QList<ComponentFamily>& list, const ComponentFamily& family) {
    if (family.buildRevisions.isEmpty()) return;
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        ComponentFamily& existing = list[i];
        if (existing.name != family.name) break;
        if (SameRunKey(existing, family)) {
            existing.AppendVersions(family);
            return;
        }
    }
    list.append(family);
}

void InsertOrMerge(QList<ComponentFamily>& list, const ComponentNameFields& fields,
                   QStringView identityName, int32_t flag) {
    if (fields.buildRevision == QLatin1String("0.0")) return;
    const ComponentFamily* sameName = nullptr;  // a family of this name at the end of the list
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        ComponentFamily& existing = list[i];
        // Stored names are lower case, so the raw name is compared without making a copy first.
        if (!IsLowerCaseOf(existing.name, fields.name)) break;
        sameName = &existing;
        if (SameRunKey(existing, fields, identityName)) {
            AppendSplitVersion(existing, fields, flag, list);
            return;
        }
    }
    // The family is built completely before the append, because sameName points into the list and
    // an append may move its elements.
    ComponentFamily family =
        SplitFamily(fields, identityName, flag, list, sameName ? &sameName->name : nullptr);
    list.append(std::move(family));
}

// Finds where the run of the last name begins; an empty list gives 0. The list is held by
// reference, so it must outlive the index, and it must not be changed elsewhere while the index is
// in use, since runStart_ and run_ hold positions in it.
FamilyIndex::FamilyIndex(QList<ComponentFamily>& list) : list_(list) {
    runStart_ = list_.size();
    while (runStart_ > 0 && list_[runStart_ - 1].name == list_.last().name) --runStart_;
}

template <typename Matches>
qsizetype FamilyIndex::find(uint64_t key, const Matches& matches) {
    const qsizetype end = list_.size();
    // Up to 8 families are simply walked. The first search of a run with 9 builds the map, and
    // appended then keeps it current.
    if (!indexed_ && end - runStart_ > kWalkedRun) {
        // A later family with the same key replaces the earlier one, so the map gives the family
        // that the walk from the end would meet first.
        for (qsizetype i = runStart_; i < end; ++i) run_[RunKey(list_[i])] = i;
        indexed_ = true;
    }
    if (indexed_) {
        const auto found = run_.find(key);
        // Equal fields give equal keys, so a missing key proves there is no match in the run.
        if (found == run_.end()) return -1;
        if (matches(list_[found->second])) return found->second;
        // Another key with the same hash: the walk decides.
    }
    for (qsizetype i = end - 1; i >= runStart_; --i)
        if (matches(list_[i])) return i;
    return -1;
}

// To be called right after each append, as it takes the last position for the new family. When a
// new name begins a run, the key is not used; find computes the keys itself if the run grows long
// enough.
void FamilyIndex::appended(uint64_t key, bool sameName) {
    const qsizetype at = list_.size() - 1;
    if (!sameName) {
        runStart_ = at;
        if (indexed_) {
            run_ = {};  // its buckets go too, so a later short run never clears them
            indexed_ = false;
        }
    } else if (indexed_) {
        run_[key] = at;
    }
}

void FamilyIndex::insertOrMerge(const ComponentFamily& family) {
    if (family.buildRevisions.isEmpty()) return;
    // The families from runStart_ on share one name, so comparing with the last one is enough.
    const bool sameName = !list_.isEmpty() && list_.last().name == family.name;
    uint64_t key = 0;
    if (sameName) {
        key = RunKey(family);
        const qsizetype at = find(
            key, [&](const ComponentFamily& existing) { return SameRunKey(existing, family); });
        if (at >= 0) {
            list_[at].AppendVersions(family);
            return;
        }
    }
    list_.append(family);
    appended(key, sameName);
}

void FamilyIndex::insertOrMerge(const ComponentNameFields& fields, QStringView identityName,
                                int32_t flag) {
    if (fields.buildRevision == QLatin1String("0.0")) return;
    const bool sameName = !list_.isEmpty() && IsLowerCaseOf(list_.last().name, fields.name);
    uint64_t key = 0;
    if (sameName) {
        key = RunKey(fields, identityName);
        const qsizetype at = find(key, [&](const ComponentFamily& existing) {
            return SameRunKey(existing, fields, identityName);
        });
        if (at >= 0) {
            AppendSplitVersion(list_[at], fields, flag, list_);
            return;
        }
    }
    // The name pointer leads into list_ and is valid only until the append, so the family is made
    // first.
    ComponentFamily family =
        SplitFamily(fields, identityName, flag, list_, sameName ? &list_.last().name : nullptr);
    list_.append(std::move(family));
    appended(key, sameName);
}

// Records positions once, with later duplicates replacing earlier ones. The list must outlive the
// lookup and keep its order while the lookup is used.
FamilyKeyLookup::FamilyKeyLookup(const QList<ComponentFamily>& list) : list_(list) {
    last_.reserve(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) last_[FullKey(list[i])] = i;
}

const ComponentFamily* FamilyKeyLookup::last(const ComponentFamily& family) const {
    const auto same = [&family](const ComponentFamily& other) {
        return other.name == family.name && SameRunKey(other, family);
    };
    const auto found = last_.find(FullKey(family));
    if (found == last_.end()) return nullptr;
    // The hash only proposes a position; the fields are compared before it is trusted.
    if (same(list_[found->second])) return &list_[found->second];
    // Another key with the same hash: the plain search decides.
    for (qsizetype i = list_.size() - 1; i >= 0; --i)
        if (same(list_[i])) return &list_[i];
    return nullptr;
}

// Fills the gap with the last family instead of moving the rest up, so removing B from A, B, C, D
// leaves A, D, C. This breaks the order of the list, and positions held by a FamilyIndex or
// FamilyKeyLookup no longer fit afterwards. An index outside the list is ignored.
void RemoveFamilyAt(QList<ComponentFamily>& list, qsizetype i) {
    if (i < 0 || i >= list.size()) return;
    // When the last family itself is removed there is nothing to move, and the test avoids moving
    // it onto itself.
    if (i != list.size() - 1) list[i] = std::move(list.last());
    list.removeLast();
}

// Rejects what cannot be one plain part of a path: an empty text, "." and "..", and text with a
// backslash, a slash or a null character.
bool IsSafePathComponent(QStringView component) {
    if (component.isEmpty() || component == u"." || component == u"..") return false;
    // Component names are checked by the ten thousand: eight characters at a time where the
    // processor can.
    const char16_t* p = reinterpret_cast<const char16_t*>(component.data());
    const qsizetype n = component.size();
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi16(u'\\'), slash = _mm_set1_epi16(u'/');
    const __m128i nul = _mm_setzero_si128();
    // Whole pieces of eight are tested here and the remaining characters one by one: 19 characters
    // make two pieces and three single tests.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, backslash), _mm_cmpeq_epi16(v, slash)),
                         _mm_cmpeq_epi16(v, nul));
        if (_mm_movemask_epi8(hits) != 0) return false;
    }
#endif
    for (; i < n; ++i)
        if (p[i] == u'\\' || p[i] == u'/' || p[i] == 0) return false;
    return true;
}

}  // namespace tw
