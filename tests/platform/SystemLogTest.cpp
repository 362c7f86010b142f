#include "platform/SystemLog.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace tallio {
namespace {

TEST(SystemLogTest, OutsideTextIsMadeFitForOneLine) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "Rate limited", 300, "Rate limited"},
        {"line breaks and tabs fold into one blank", "a\r\n\tb\nc", 300, "a b c"},
        {"escape sequences lose their control byte", "red\x1b[31m!", 300, "red [31m!"},
        {"C1 controls and line separators",
         "a\xc2\x85"
         "b\xe2\x80\xa8"
         "c",
         300, "a b c"},
        {"bytes that are not UTF-8", "ok\xff\xc3(", 300, "ok\xEF\xBF\xBD\xEF\xBF\xBD("},
        {"cut by characters, never inside one", "éééé", 2, "éé…"},
        {"exactly the limit is kept", "abc", 3, "abc"},
        {"a break counts once toward the limit", "a\n\n\nbcd", 3, "a b…"},
        {"empty", "", 300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizedLogText(c.text, c.limit), c.expected);
    }
    EXPECT_EQ(sanitizedLogText(std::string(1000, 'x')).size(), kLogTextLimit + std::string("…").size());
}

TEST(SystemLogTest, TheJournalIsToldByItsSocket) {
    test::TempDir dir;
    EXPECT_FALSE(isJournalSocket(dir / "missing"));
    EXPECT_FALSE(isJournalSocket(dir.path()));
    test::writeFile(dir / "file", "x");
    EXPECT_FALSE(isJournalSocket(dir / "file"));

    const int listening = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "socket").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(isJournalSocket(dir / "socket"));
    EXPECT_NE(dynamic_cast<JournalSystemLog*>(makeSystemLog("s", "c", dir / "socket").get()), nullptr);
    EXPECT_NE(dynamic_cast<StandardErrorSystemLog*>(makeSystemLog("s", "c", dir / "missing").get()), nullptr);
    ::close(listening);
}

TEST(SystemLogTest, WithoutJournalLinesGoToStandardErrorWithSubsystemCategoryAndLevel) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    StandardErrorSystemLog log("com.fernwick.Tallio", "Companion", pipeEnds[1]);
    EXPECT_FALSE(log.isEnabled(LogLevel::debug));
    EXPECT_TRUE(log.isEnabled(LogLevel::info));
    log.write(LogLevel::info, "Scan: No new usage found");
    log.write(LogLevel::warning, "Import positions not saved");
    log.write(LogLevel::error, "Fetch failed for grok: Bad gateway");
    ::close(pipeEnds[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, size_t(n));
    ::close(pipeEnds[0]);
    EXPECT_EQ(written,
              "com.fernwick.Tallio [Companion] info: Scan: No new usage found\n"
              "com.fernwick.Tallio [Companion] warning: Import positions not saved\n"
              "com.fernwick.Tallio [Companion] error: Fetch failed for grok: Bad gateway\n");
}

TEST(SystemLogTest, InMemoryLogKeepsLinesAndHonoursSwitchedOffLevels) {
    InMemorySystemLog log;
    log.write(LogLevel::info, "one");
    log.setEnabled(LogLevel::info, false);
    EXPECT_FALSE(log.isEnabled(LogLevel::info));
    EXPECT_TRUE(log.isEnabled(LogLevel::error));
    log.write(LogLevel::error, "two");
    EXPECT_EQ(log.lines(), (std::vector<InMemorySystemLog::Line>{{LogLevel::info, "one"}, {LogLevel::error, "two"}}));
    EXPECT_EQ(logLevelPriority(LogLevel::warning), 4);
    EXPECT_EQ(logLevelPriority(LogLevel::error), 3);
    EXPECT_EQ(logLevelPriority(LogLevel::info), 6);
}

}  // namespace
}  // namespace tallio
