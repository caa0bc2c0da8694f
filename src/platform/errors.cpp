#include "platform/errors.h"

#include <cerrno>

namespace tw::platform {

namespace {
thread_local Error lastError = Error::None;
}

Error LastError() {
    return lastError;
}

void SetLastError(Error error) {
    lastError = error;
}

Error ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return Error::None;
        case ENOENT:
            return Error::FileNotFound;
        case ENOTDIR:
            return Error::PathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return Error::AccessDenied;
        case ETXTBSY:
            return Error::SharingViolation;
        case EBUSY:
            return Error::Busy;
        case EEXIST:
            return Error::AlreadyExists;
        case EXDEV:
            return Error::NotSameDevice;
        case ENOTSUP:
            return Error::NotSupported;
        case ENOTEMPTY:
            return Error::DirectoryNotEmpty;
        case ENAMETOOLONG:
        case EINVAL:
            return Error::InvalidName;
        case ENOSPC:
        case EDQUOT:
            return Error::DiskFull;
        case ENOMEM:
            return Error::NotEnoughMemory;
        case EIO:
            return Error::IoDevice;
        default:
            return Error::Other;
    }
}

Error SetLastErrorFromErrno(int err) {
    lastError = ErrorFromErrno(err);
    return lastError;
}

namespace {

struct SystemText {
    uint32_t code;
    const char16_t* text;
};

// Sorted by code.
constexpr SystemText kSystemTexts[] = {
    {0, u"操作成功完成。"},
    {2, u"系统找不到指定的文件。"},
    {3, u"系统找不到指定的路径。"},
    {5, u"拒绝访问。"},
    {6, u"句柄无效。"},
    {8, u"存储空间不足，无法处理此命令。"},
    {13, u"数据无效。"},
    {17, u"系统无法将文件移到不同的磁盘驱动器。"},
    {29, u"系统无法写入指定的设备。"},
    {30, u"系统无法从指定的设备上读取。"},
    {31, u"连到系统上的设备没有发挥作用。"},
    {32, u"另一个程序正在使用此文件，进程无法访问。"},
    {50, u"不支持该请求。"},
    {80, u"文件存在。"},
    {87, u"参数错误。"},
    {112, u"磁盘空间不足。"},
    {123, u"文件名、目录名或卷标语法不正确。"},
    {145, u"目录不是空的。"},
    {170, u"请求的资源在使用中。"},
    {183, u"当文件已存在时，无法创建该文件。"},
    {223, u"文件大小超出允许的限制，无法保存。"},
    {234, u"有更多数据可用。"},
    {259, u"没有更多数据可用。"},
    {1009, u"配置注册表数据库损坏。"},
    {1010, u"配置注册表项无效。"},
    {1015, u"注册表已损坏。"},
    {1016, u"启动注册表的 I/O 操作发生了不可恢复的错误。"},
    {1018, u"试图在标记为删除的注册表项中进行非法操作。"},
    {1117, u"由于 I/O 设备错误，无法运行此项请求。"},
    {1235, u"请求被中止。"},
};

constexpr uint32_t kGenFailure = 31;  // ERROR_GEN_FAILURE: no nearer Windows error

}  // namespace

uint32_t WindowsErrorCode(Error error) {
    switch (error) {
        case Error::None:
            return 0;
        case Error::FileNotFound:
            return 2;
        case Error::PathNotFound:
            return 3;
        case Error::AccessDenied:
            return 5;
        case Error::SharingViolation:
            return 32;
        case Error::AlreadyExists:
            return 183;
        case Error::NotSameDevice:
            return 17;
        case Error::NotSupported:
            return 50;
        case Error::DirectoryNotEmpty:
            return 145;
        case Error::InvalidName:
            return 123;
        case Error::DiskFull:
            return 112;
        case Error::FileTooLarge:
            return 223;
        case Error::NotEnoughMemory:
            return 8;
        case Error::Busy:
            return 170;
        case Error::IoDevice:
            return 1117;
        case Error::Other:
            break;
    }
    return kGenFailure;
}

uint32_t WindowsErrorFromErrno(int err) {
    return WindowsErrorCode(ErrorFromErrno(err));
}

QString SystemErrorText(int64_t code) {
    for (const SystemText& entry : kSystemTexts)
        if (entry.code == code) return QString::fromUtf16(entry.text);
    return QStringLiteral("未知错误 (%1)。").arg(code);
}

QString ErrorText(Error error) {
    // A host failure without a Windows counterpart keeps its own plain text.
    if (error == Error::Other) return QStringLiteral("操作失败。");
    return SystemErrorText(WindowsErrorCode(error));
}

}  // namespace tw::platform
