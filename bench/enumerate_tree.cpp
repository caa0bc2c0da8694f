// Walks a 200,000-entry tree through the stand-in's enumeration and through a plain
// readdir + fstatat walk of the same tree; prints the ratio of the best times.
#include "bench_support.h"

#include "platform/drives.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// The folder must end in a backslash, since names are appended to it directly. Subfolders are
// gathered first and walked after the enumeration returns, so no enumeration runs inside the
// callback of another.
uint64_t WalkStandIn(const QString& folder) {
    uint64_t count = 0;
    std::vector<QString> subfolders;
    tw::platform::ForEachEntry(folder, QStringLiteral("*"), [&](const tw::platform::FindEntry& e) {
        ++count;
        if (e.isFolder()) subfolders.push_back(folder + e.name + QLatin1Char('\\'));
        return true;
    });
    for (const QString& sub : subfolders) count += WalkStandIn(sub);
    return count;
}

// Like WalkStandIn, it finishes a folder before entering its subfolders, so just one directory is
// open at a time however deep the tree is. A folder that cannot be opened counts as 0 entries.
uint64_t WalkPlain(const std::string& folder) {
    uint64_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> subfolders;
    while (dirent* d = ::readdir(dir)) {
        // Skips exactly "." and ".."; a name such as ".x" or "..x" is still counted. Following
        // either of the two would make the recursion go round in circles.
        if (d->d_name[0] == '.' && (!d->d_name[1] || (d->d_name[1] == '.' && !d->d_name[2])))
            continue;
        struct stat st;
        // A link to a folder is counted as an entry but not entered, because the link itself is
        // examined and not its target.
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++count;
        if (S_ISDIR(st.st_mode)) subfolders.push_back(folder + '/' + d->d_name);
    }
    ::closedir(dir);
    for (const auto& sub : subfolders) count += WalkPlain(sub);
    return count;
}

double Seconds(const std::function<uint64_t()>& walk, uint64_t* count) {
    const auto start = tw::bench::Clock::now();
    *count = walk();
    return tw::bench::SecondsSince(start);
}

}  // namespace

int main() {
    const auto env = tw::bench::StartPlatform();
    if (!env) return 1;
    const QString root = env->addDrive(QLatin1Char('D'));
    // 200 folders of 999 files each, plus the folders: 200,000 entries.
    for (int d = 0; d < 200; ++d) {
        const QString folder =
            root + QStringLiteral("/tree/folder%1").arg(d, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        for (int f = 0; f < 999; ++f) {
            const QByteArray path =
                QFile::encodeName(folder + QStringLiteral("/file%1.dat").arg(f));
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // Files 0, 10, up to 990 get four bytes, 100 in each folder; the others stay
                // empty.
                if (f % 10 == 0 && ::write(fd, "data", 4) < 0) std::perror("write");
                ::close(fd);
            }
        }
    }
    const std::string hostTree = QFile::encodeName(root + QStringLiteral("/tree")).toStdString();
    double bestStandIn = 1e9, bestPlain = 1e9;
    uint64_t a = 0, b = 0;
    WalkPlain(hostTree);  // warm the caches
    // The two walks alternate within each round, so a slow spell of the machine is likely to touch
    // both, and the best of five drops such rounds.
    for (int round = 0; round < 5; ++round) {
        bestPlain = std::min(bestPlain, Seconds([&] { return WalkPlain(hostTree); }, &b));
        bestStandIn = std::min(bestStandIn, Seconds([&] { return WalkStandIn("D:\\tree\\"); }, &a));
    }
    std::printf("entries: stand-in %llu, readdir %llu\n", (unsigned long long)a,
                (unsigned long long)b);
    std::printf("stand-in %.3f s, readdir+fstatat %.3f s, ratio %.2f (goal <= 1.5)\n", bestStandIn,
                bestPlain, bestStandIn / bestPlain);
    // The ratio means something only when both walks saw the same number of entries, so a
    // difference fails the run.
    return a == b ? 0 : 1;
}
