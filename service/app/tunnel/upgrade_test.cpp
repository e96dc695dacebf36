#include "service/app/tunnel/upgrade.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/tunnel/test_appliance.h"

namespace tunnel {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Upgrade, LocalHexVersion) {
    EXPECT_EQ(getLocalHexVersion("2.15.300"), "0x020f012c");
    EXPECT_EQ(getLocalHexVersion("1.0.0"), "0x01000000");
    EXPECT_EQ(getLocalHexVersion("2.15"), "");
    EXPECT_EQ(getLocalHexVersion("2.x.1"), "");
}

TEST(Upgrade, VersionComparisonTable) {
    struct Case {
        const char* a;
        const char* b;
        bool ge;
        bool gt;
    };
    const Case cases[] = {
        {"0x020f012c", "0x020f0000", true, true},
        {"0x020f012c", "0x020f012c", true, false},
        {"0x020f012d", "0x020f012c", true, true},
        {"0x020f012b", "0x020f012c", false, false},
        {"0x030f0000", "0x020fffff", true, true},
        {"0x1", "0x020f012c", false, false},           // shorter counts as older
        {"0x020f012c0000", "0x020f012c", true, true},  // longer counts as newer
        {"0xzz0f012c", "0x000f012c", true, false},     // a pair that is not hex counts 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(biggerOrEqualVersion(c.a, c.b), c.ge) << c.a << " >= " << c.b;
        EXPECT_EQ(biggerVersion(c.a, c.b), c.gt) << c.a << " > " << c.b;
    }
}

// Links planted at the destination names are removed, never followed.
TEST(Upgrade, FilesAreMadeNewOverPlantedLinks) {
    TempDir d;
    const std::string victim = d.Path() + "/victim";
    WriteFile(victim, "keep");
    const std::string src = d.Path() + "/kvupgrade.sh";
    WriteFile(src, "#!/bin/sh\nexit 0\n");
    const std::string script = d.Path() + "/tmp-kvupgrade.sh";
    const std::string archive = d.Path() + "/tmp-Koravel.tar.gz";
    ASSERT_EQ(symlink(victim.c_str(), script.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), archive.c_str()), 0);

    ASSERT_TRUE(copyFile(src, script));
    struct stat st {};
    ASSERT_EQ(lstat(script.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(ReadFile(script), ReadFile(src));

    auto& a = testing::Appliance::Get();
    a.Load(R"({"routes":[{"path":"/Koravel-amd64.tar.gz","reply":{"status":200,"bodyText":"ARCHIVE"}}]})",
           true);
    ApplianceEnv env;
    env.client = &a.Client();
    ASSERT_TRUE(downloadKv(env, archive, std::chrono::seconds(10)));
    ASSERT_EQ(lstat(archive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(archive), "ARCHIVE");
    EXPECT_EQ(ReadFile(victim), "keep");

    auto missing = copyFile(d.Path() + "/none", d.Path() + "/copy");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, ::testing::StartsWith("failed to open the src file: "));

    a.Load(R"({"routes":[{"path":"/Koravel-amd64.tar.gz","reply":{"status":404}}]})", true);
    auto refused = downloadKv(env, archive, std::chrono::seconds(10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to download Koravel installer");
}

// The archive's and the script copy's names lie in a folder that every user can write: whatever
// another user put there first is taken out of the way without following it (a folder moved aside
// whole, with its contents), and each name becomes a new file of root's alone with its own bytes.
TEST(Upgrade, NamesAreTakenBackFromAPlantedFileLinkOrFolder) {
    auto& a = testing::Appliance::Get();
    a.Load(R"({"routes":[{"path":"/Koravel-amd64.tar.gz","reply":{"status":200,"bodyText":"ARCHIVE"}}]})",
           true);
    ApplianceEnv env;
    env.client = &a.Client();
    constexpr uid_t kUser = 65534;
    struct Name {
        const char* name;
        mode_t mode;
    };
    for (const Name n : {Name{"Koravel.tar.gz", 0600}, Name{"kvupgrade.sh", 0744}}) {
        for (const char* planted : {"file", "link", "folder"}) {
            SCOPED_TRACE(::testing::Message() << n.name << " " << planted);
            TempDir d;
            ASSERT_EQ(chmod(d.Path().c_str(), 01777), 0);
            const std::string victim = d.Path() + "/victim", path = d.Path() + "/" + n.name;
            const std::string installed = d.Path() + "/installed.sh";
            WriteFile(victim, "keep");
            WriteFile(installed, "#!/bin/sh\necho upgraded\n");
            if (planted == std::string("file")) WriteFile(path, "a user's file");
            if (planted == std::string("link")) {
                ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
            }
            if (planted == std::string("folder")) {
                ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
                WriteFile(path + "/mine", "a user's");
                ASSERT_EQ(chown((path + "/mine").c_str(), kUser, kUser), 0);
            }
            ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0);

            std::string expected = "ARCHIVE";
            if (n.mode == 0600) {
                ASSERT_TRUE(downloadKv(env, path, std::chrono::seconds(10)));
            } else {
                auto copied = copyFile(installed, path);
                ASSERT_TRUE(copied) << copied.error().message;
                expected = ReadFile(installed);
            }
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, n.mode);
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(ReadFile(path), expected);
            EXPECT_EQ(ReadFile(victim), "keep");
            std::vector<std::string> aside;
            for (const auto& e : std::filesystem::directory_iterator(d.Path()))
                if (e.path().filename().string().starts_with(std::string(n.name) + ".aside-"))
                    aside.push_back(e.path());
            if (planted == std::string("folder")) {
                ASSERT_EQ(aside.size(), 1u);
                EXPECT_EQ(ReadFile(aside[0] + "/mine"), "a user's");
            } else {
                EXPECT_TRUE(aside.empty());
            }
        }
    }
}

// The service's threads block signals and the service ignores SIGPIPE: the script starts with
// neither, and it is reaped as soon as it ends instead of staying a zombie.
TEST(Upgrade, ScriptStartsWithDefaultSignalsAndIsReaped) {
    TempDir d;
    const std::string script = d.Path() + "/kvupgrade.sh", out = d.Path() + "/signals";
    // The C library keeps its two internal signals (32, 33) ignored in a child it starts while
    // this process handles them; the script reports every other signal.
    WriteFile(script,
              "#!/bin/sh\nset -- $(awk '/^Sig(Blk|Ign)/ {print $2}' /proc/$$/status)\n"
              "echo \"blocked $((0x$1)) ignored $((0x$2 & ~0x180000000))\" > " +
                  out + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);

    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    kv::ChildReaper reaper;
    kv::Result<pid_t> started = kv::Fail("not run");
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        started = startProcess(reaper, script);
    }).join();
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_TRUE(started) << started.error().message;

    for (int i = 0; i < 500 && reaper.Pending() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reaper.Pending(), 0u);
    EXPECT_EQ(waitpid(*started, nullptr, WNOHANG), -1);  // reaped already: no longer a child at all
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*started)));
    EXPECT_EQ(ReadFile(out), "blocked 0 ignored 0\n");
}

// The installer goes to its file as it comes, and a reply over its bound ends the download.
TEST(Upgrade, DownloadOverItsBoundIsEndedAndLeavesNoFile) {
    TempDir d;
    const std::string archive = d.Path() + "/tmp-Koravel.tar.gz";
    auto& a = testing::Appliance::Get();
    a.Load(R"({"routes":[{"path":"/Koravel-amd64.tar.gz","reply":{"status":200,"fillBytes":67108865}}]})",
           true);
    ApplianceEnv env;
    env.client = &a.Client();
    auto over = downloadKv(env, archive, std::chrono::seconds(30));
    ASSERT_FALSE(over);
    EXPECT_THAT(over.error().message, ::testing::HasSubstr("reply body larger than 67108864 bytes"));
    struct stat st {};
    EXPECT_NE(lstat(archive.c_str(), &st), 0);
}

}  // namespace
}  // namespace tunnel
