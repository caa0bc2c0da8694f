#include "platform/errors.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace tw::platform;

TEST(SystemErrorTexts, FileAndRegistryErrorsShareOneTable) {
    const struct {
        Error error;
        LSTATUS code;
        const char* text;
    } cases[] = {
        {Error::None, ERROR_SUCCESS, "操作成功完成。"},
        {Error::FileNotFound, ERROR_FILE_NOT_FOUND, "系统找不到指定的文件。"},
        {Error::PathNotFound, ERROR_PATH_NOT_FOUND, "系统找不到指定的路径。"},
        {Error::AccessDenied, ERROR_ACCESS_DENIED, "拒绝访问。"},
        {Error::SharingViolation, ERROR_SHARING_VIOLATION,
         "另一个程序正在使用此文件，进程无法访问。"},
        {Error::AlreadyExists, 183, "当文件已存在时，无法创建该文件。"},
        {Error::NotSameDevice, 17, "系统无法将文件移到不同的磁盘驱动器。"},
        {Error::NotSupported, 50, "不支持该请求。"},
        {Error::DirectoryNotEmpty, 145, "目录不是空的。"},
        {Error::InvalidName, ERROR_INVALID_NAME, "文件名、目录名或卷标语法不正确。"},
        {Error::DiskFull, 112, "磁盘空间不足。"},
        {Error::FileTooLarge, 223, "文件大小超出允许的限制，无法保存。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsErrorCode(c.error), uint32_t(c.code)) << c.text;
        EXPECT_EQ(ErrorText(c.error), QString::fromUtf8(c.text));
        EXPECT_EQ(RegErrorText(c.code), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(RegErrorText(ERROR_NO_MORE_ITEMS), "没有更多数据可用。");
    EXPECT_EQ(RegErrorText(ERROR_BADDB), "配置注册表数据库损坏。");
    EXPECT_EQ(RegErrorText(ERROR_KEY_DELETED), "试图在标记为删除的注册表项中进行非法操作。");
    EXPECT_EQ(RegErrorText(9999), "未知错误 (9999)。");
    EXPECT_EQ(RegErrorText(-1), "未知错误 (-1)。");
    EXPECT_EQ(ErrorText(Error::Other), "操作失败。");
}

// The one errno map: every part of the program reports a host failure with the same code.
TEST(SystemErrorTexts, EveryErrnoHasOneWindowsCode) {
    const struct {
        int err;
        Error error;
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, Error::None, 0, "操作成功完成。"},
        {ENOENT, Error::FileNotFound, 2, "系统找不到指定的文件。"},
        {ENOTDIR, Error::PathNotFound, 3, "系统找不到指定的路径。"},
        {EACCES, Error::AccessDenied, 5, "拒绝访问。"},
        {EPERM, Error::AccessDenied, 5, "拒绝访问。"},
        {EROFS, Error::AccessDenied, 5, "拒绝访问。"},
        {ENOMEM, Error::NotEnoughMemory, 8, "存储空间不足，无法处理此命令。"},
        {EXDEV, Error::NotSameDevice, 17, "系统无法将文件移到不同的磁盘驱动器。"},
        {ETXTBSY, Error::SharingViolation, 32, "另一个程序正在使用此文件，进程无法访问。"},
        {EOPNOTSUPP, Error::NotSupported, 50, "不支持该请求。"},
        {ENOSPC, Error::DiskFull, 112, "磁盘空间不足。"},
        {EDQUOT, Error::DiskFull, 112, "磁盘空间不足。"},
        {EINVAL, Error::InvalidName, 123, "文件名、目录名或卷标语法不正确。"},
        {ENAMETOOLONG, Error::InvalidName, 123, "文件名、目录名或卷标语法不正确。"},
        {ENOTEMPTY, Error::DirectoryNotEmpty, 145, "目录不是空的。"},
        {EBUSY, Error::Busy, 170, "请求的资源在使用中。"},
        {EEXIST, Error::AlreadyExists, 183, "当文件已存在时，无法创建该文件。"},
        {EIO, Error::IoDevice, 1117, "由于 I/O 设备错误，无法运行此项请求。"},
        {ELOOP, Error::Other, 31, "连到系统上的设备没有发挥作用。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        EXPECT_EQ(ErrorFromErrno(c.err), c.error);
        EXPECT_EQ(WindowsErrorFromErrno(c.err), c.code);
        EXPECT_EQ(SystemErrorText(c.code), QString::fromUtf8(c.text));
        SetLastError(Error::Other);
        EXPECT_EQ(SetLastErrorFromErrno(c.err), c.error);
        EXPECT_EQ(LastError(), c.error);
    }
}

}  // namespace
