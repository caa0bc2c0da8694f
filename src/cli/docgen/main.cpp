// Writes the manual page and the bash completion from the command table, at build time.
#include "cli/command_help.h"

#include <QFile>
#include <QTextStream>

int main(int argc, char** argv) {
    if (argc != 3) {
        QTextStream(stderr) << "usage: tarnwick-docgen man|bash-completion FILE\n";
        return 2;
    }
    const QByteArray kind(argv[1]);
    QString text;
    if (kind == "man")
        text = tw::cli::ManualPage();
    else if (kind == "bash-completion")
        text = tw::cli::BashCompletion();
    else
        return 2;
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    return file.write(text.toUtf8()) < 0 ? 1 : 0;
}
