#include "app/environment_check.h"
#include "app/target_system.h"
#include "cli/cli.h"
#include "cli/host_path.h"
#include "toolkit/identification.h"
#include "toolkit/startup_state.h"
#include "toolkit/tasks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace tw::cli {

namespace {

std::vector<TargetSystem> RefreshTargets() {
    QStringList added;
    const QStringList roots = FindTargetRoots(&added);
    std::vector<TargetSystem> targets(size_t(roots.size()));
    ParallelFor(roots.size(), [&](int64_t i) {
        TargetSystem& target = targets[size_t(i)];
        target = DescribeTarget(roots[i]);
        IdentifySystem(target.root, target.productName, target.version);
    });
    return targets;
}

}  // namespace

int RunTargets(const Invocation& invocation, Output& output) {
    if (!invocation.arguments.isEmpty()) {
        output.err << "usage: tarnwick targets [--json]\n";
        return kExitUsage;
    }
    const std::vector<TargetSystem> targets = RefreshTargets();
    if (invocation.json) {
        QJsonArray rows;
        for (const TargetSystem& t : targets) {
            const QStringList texts = TargetRowTexts(t, true);
            rows.append(QJsonObject{{"root", t.root},
                                    {"hostPath", HostPathValue(t.root)},
                                    {"mounted", t.mounted},
                                    {"volumeLabel", texts[1]},
                                    {"productName", t.productName},
                                    {"version", t.version},
                                    {"architecture", t.architecture},
                                    {"totalBytes", double(t.totalBytes)},
                                    {"usedBytes", double(t.usedBytes)},
                                    {"total", texts[4]},
                                    {"used", texts[5]}});
        }
        output.out << QJsonDocument(rows).toJson(QJsonDocument::Indented);
        return kExitDone;
    }
    for (const TargetSystem& t : targets) output.out << HostPathLine(t.root) << '\n';
    output.out << "盘符\t卷标\t操作系统\t构架\t总容量\t已使用\n";
    for (const TargetSystem& t : targets) output.out << TargetRowTexts(t, true).join('\t') << '\n';
    return kExitDone;
}

int RunCheck(const Invocation& invocation, Output& output) {
    if (invocation.arguments.size() != 1) {
        output.err << "usage: tarnwick check ROOT\n";
        return kExitUsage;
    }
    const QString root = ResolveTargetRoot(invocation.arguments[0], output.err);
    if (root.isEmpty()) return kExitUsage;
    const StartupState state = ComputeStartupState();
    QString productName, version;
    IdentifySystem(root, productName, version);
    output.out << HostPathLine(root) << '\n';
    const EnvironmentCheckResult result =
        CheckEnvironment(root, version, state.toolsPresent, state.linkToolPresent);
    if (result.passed) return kExitDone;
    output.out << result.message.caption << '\n' << result.message.text << '\n';
    return kExitFailure;
}

}  // namespace tw::cli
