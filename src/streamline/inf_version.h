// The device class and the provider of a driver, from the [version] section of its INF file.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tw {

struct InfVersion {
    std::optional<QString> className;  // lower case
    std::optional<QString> provider;   // lower case
};

// The INF rules line by line: feed() takes the file's next line and returns false once
// reading stops (the section has ended, or class and provider are both known), so a caller
// reads no further.
class InfVersionReader {
  public:
    bool feed(QString line);
    const InfVersion& result() const { return result_; }

  private:
    bool inSection_ = false;
    bool done_ = false;
    InfVersion result_;
};

InfVersion ReadInfVersion(const QStringList& lines);

// The full component name from an abbreviated manifest: the name attribute of its first
// <assemblyIdentity line, lower case. Nothing when that line has none or there is no such line.
// Line by line: feed() returns false at that first line, where reading stops.
class IdentityNameReader {
  public:
    bool feed(const QString& line);
    const std::optional<QString>& result() const { return result_; }

  private:
    bool done_ = false;
    std::optional<QString> result_;
};

std::optional<QString> ReadIdentityName(const QStringList& lines);

}  // namespace tw
