// The whole program in a world of its own: MurkSetupWorld.exe started as a separate process and
// driven through its window. Each scenario checks setup.log line by line, what is left on disk,
// the desktop shortcut, the window's final state and how the program ended.
#include "maintenance/maintenance.h"
#include "setup/window/window.h"
#include "tests/e2e/world.h"
#include "tests/support/release_document.h"
#include "tests/support/standin.h"
#include "tests/support/system_tar.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace murk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr char kDone[] = "Done. Start the game with the launcher";
constexpr char kOnDesktop[] = " (\"MURK Recompiled\" on the desktop).";
constexpr char kBuilding[] = "== Building (the first build takes 10-30 minutes)";

std::string Quoted(const fs::path& path) {
    return "\"" + U8(path.native()) + "\"";
}

struct Tool {
    const char* name;
    const char* url;        // below the origin
    const wchar_t* inside;  // the program, below the tool's folder
};

const Tool kTools[] = {
    {"Git", "/downloads/MinGit-2.47.1-64-bit.zip", L"cmd\\git.exe"},
    {"CMake", "/downloads/cmake-3.31.2-windows-x86_64.zip",
     L"cmake-3.31.2-windows-x86_64\\bin\\cmake.exe"},
    {"Ninja", "/downloads/ninja-win.zip", L"ninja.exe"},
    {"Clang", "/downloads/llvm-mingw-20241217-ucrt-x86_64.zip",
     L"llvm-mingw-20241217-ucrt-x86_64\\bin\\clang++.exe"},
    {"Python", "/v3-flatcontainer/python/3.12.10/python.3.12.10.nupkg", L"tools\\python.exe"},
};

class Scenario : public ::testing::Test {
  protected:
    void TearDown() override {
        // What the program did is the first thing to read when a scenario fails.
        if (!HasFailure()) return;
        std::printf("--- setup.log ---\n");
        for (const std::string& line : world.LogLines())
            std::printf("%s\n", line.c_str());
    }
    fs::path Tools() const { return world.install / L"tools"; }
    fs::path Program(const Tool& tool) const { return Tools() / tool.name / tool.inside; }

    // What the tools step logs when it downloads one tool.
    Lines Downloaded(const Tool& tool) const {
        const fs::path archive = Tools() / (std::string(tool.name) + ".zip");
        return {std::string(tool.name) + ": downloading " + U8(world.Origin()) + tool.url,
                std::string("== Unpacking ") + tool.name,
                "$ " + Quoted(SystemTarPath()) + " -xvf " + Quoted(archive) + " -C " +
                    Quoted(Tools() / tool.name),
                std::string(tool.name) + ": " + U8(Program(tool).native())};
    }
    Lines AllDownloaded() const {
        Lines lines = {"== Checking the tools"};
        for (const Tool& tool : kTools)
            for (std::string& line : Downloaded(tool))
                lines.push_back(std::move(line));
        // Python's package, the last, is checked against the package index's hash before it is
        // unpacked.
        lines.insert(lines.end() - 3,
                     "Python: the package index lists SHA-512 " + world.pythonSha512);
        return lines;
    }
    // "$ git -C <repository> arguments", as Run logs it.
    std::string Git(const std::string& arguments) const {
        return "$ git -C " + Quoted(world.Repository()) + " " + arguments;
    }
    // A fresh clone, which is on main and is fast-forwarded like any working copy.
    Lines Cloned() const {
        Lines lines = {"== Downloading the source code", "$ git clone " + U8(world.Origin()) +
                                                             "/velkrand/murk-recomp.git " +
                                                             Quoted(world.Repository())};
        const Lines update = Updated();
        lines.insert(lines.end(), update.begin(), update.end());
        return lines;
    }
    Lines Updated() const {
        return {Git("fetch --tags --force origin"),
                Git("symbolic-ref -q --short HEAD"),
                "main",
                Git("status --porcelain --untracked-files=no --ignore-submodules=all"),
                "The source folder is on branch main: updating that branch.",
                Git("pull --ff-only")};
    }
    // The build script's log (BuildScript()), with the disc or without.
    Lines Built(const fs::path& disc) const {
        std::string command = "$ python -u tools\\build.py";
        if (!disc.empty()) command += " --iso " + Quoted(disc);
        return {kBuilding,
                command,
                "==> Extracting the game's files",
                "==> Generating C++ from the game's code",
                "[1/4] ppc_recomp.0.cpp",
                "==> Compiling",
                "cmake.exe: " + U8(Program(kTools[1]).native()),
                "ninja.exe: " + U8(Program(kTools[2]).native()),
                "clang++.exe: " + U8(Program(kTools[3]).native()),
                "[3/4] Building CXX object main.obj",
                "[4/4] Linking MurkLauncher.exe",
                "Build finished."};
    }
    // What freeing space logs after BuildScript() and PublishTools()' downloads, and says.
    std::uint64_t LeftoverBytes() const {
        return std::string("object code").size() + std::string("library code").size() +
               std::string("// generated from default.xex").size();
    }
    std::string FreedSentence() const {
        return "Freed " + U8(maintenance::SizeText(LeftoverBytes() + world.unpackedBytes)) +
               " (the next update downloads the tools again and rebuilds from scratch).";
    }
    Lines Freeing() const {
        return {"== Freeing up space",
                "Deleting Build leftovers (object files, libraries, generated C++): " +
                    U8(maintenance::SizeText(LeftoverBytes())),
                "Deleting Build tools Setup downloaded (Git, CMake, Ninja, Clang, Python): " +
                    U8(maintenance::SizeText(world.unpackedBytes))};
    }
    Lines Header() const {
        return {"MURK Recompiled Setup, installing to " + U8(world.install.native())};
    }
    static Lines Join(std::initializer_list<Lines> parts) {
        Lines all;
        for (const Lines& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    // Starts a job on world.install with source, from the window's boxes.
    void StartInstall(const fs::path& source) {
        world.Start();
        world.SetText(setup::kSourceBox, source.native());
        world.SetText(setup::kFolderBox, world.install.native());
        const std::size_t logged = world.LogLines().size();
        world.Click(setup::kMainButton);
        // A job that fails at once may be over before "Cancel" is seen: its log says it began.
        ASSERT_TRUE(WaitUntil([&] {
            return world.Text(setup::kMainButton) == L"Cancel" || world.LogLines().size() > logged;
        }));
    }
    // Waits for the job's end box, checks its text and answers OK.
    void ExpectEndBox(const std::wstring& message) {
        HWND box = world.WaitForBox();
        ASSERT_NE(box, nullptr) << "no box at the end of the job";
        EXPECT_EQ(World::BoxText(box), message);
        World::Press(box, IDOK);
    }
    // A failed job: the warning box with the message, then the idle window with the log open.
    void ExpectFailure(const std::wstring& message) {
        ExpectEndBox(message);
        EXPECT_EQ(world.Text(setup::kStatusLine), message);
        EXPECT_EQ(world.Text(setup::kMainButton), L"Install");
        EXPECT_FALSE(world.Visible(setup::kPlayButton));
        EXPECT_TRUE(world.Visible(setup::kDetailsView));
        EXPECT_EQ(world.Progress(), 0);
        EXPECT_TRUE(world.Enabled(setup::kSourceBox));
        EXPECT_FALSE(fs::exists(world.Shortcut()));
    }
    void ExpectClosesCleanly() {
        world.Close();
        EXPECT_EQ(world.WaitForExit(), 0u);
    }
    void ExpectShortcut() {
        const ShortcutInfo shortcut = ReadShortcut(world.Shortcut());
        EXPECT_EQ(shortcut.target, world.Launcher().native());
        EXPECT_EQ(shortcut.folder, world.Launcher().parent_path().native());
        EXPECT_EQ(shortcut.description, L"MURK Recompiled");
    }
    std::wstring DoneMessage() const { return setup::Widen(std::string(kDone) + kOnDesktop); }
    // A fresh install from the disc image, ended by closing the window.
    void FreshInstall() {
        StartInstall(world.image);
        ExpectEndBox(DoneMessage());
        ExpectClosesCleanly();
    }
    // The lines of the last job in setup.log (from its header on).
    Lines LastJob() const {
        const Lines all = world.LogLines();
        const auto header = std::find(all.rbegin(), all.rend(), Header().front());
        if (header == all.rend()) return all;
        return Lines(std::prev(header.base()), all.end());
    }
    // Installs from the image up to a build that holds until the job is stopped: it started a
    // compiler that keeps running. Returns the compiler's process id once the build holds.
    DWORD InstallUpToAHeldBuild() {
        world.PublishTools();
        world.PublishProject();
        world.SetBuildScript(BuildScript(
            "start ninja.exe sleep:60000\nline ==> Waiting for the compiler\nsleep 60000\n"));
        StartInstall(world.image);
        EXPECT_TRUE(WaitUntil(
            [&] { return world.Text(setup::kStatusLine) == L"Waiting for the compiler"; }));
        const std::string started = ReadBytes(world.Repository() / L"build" / L"started.txt");
        EXPECT_FALSE(world.RunningChildren().empty());
        return static_cast<DWORD>(std::strtoul(started.c_str(), nullptr, 10));
    }
    // Neither the program's children nor the compiler they started run any more.
    void ExpectNothingOfTheJobRunning(DWORD compiler) {
        std::vector<std::string> left;
        EXPECT_TRUE(WaitUntil(
            [&] {
                left = world.RunningChildren();
                return left.empty();
            },
            10s))
            << testing::PrintToString(left);
        setup::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, compiler));
        if (process) {
            EXPECT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
        }
    }

    World world;
};

// The README's demonstration (scripts/demo.sh) runs the first scenario with MURK_DEMO_FOLDER set:
// at the end, with the details open, the log is copied there and the window waits to be
// photographed.
void ShowTheEnd(World& world) {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"MURK_DEMO_FOLDER", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const fs::path demo = folder;
    CopyFileW((world.install / L"setup.log").c_str(), (demo / L"setup.log").c_str(), FALSE);
    world.Click(setup::kDetailsButton);
    WaitUntil([&] { return world.Visible(setup::kDetailsView); });
    WriteBytes(demo / L"window.ready", "");
    WaitUntil([&] { return fs::exists(demo / L"window.shot"); }, 30s);
}

// Scenario 1: a fresh install from a disc image, through the window up to Play.
TEST_F(Scenario, FreshInstallFromDiscImageThroughTheWindowUpToPlay) {
    world.PublishTools();
    world.PublishProject();
    world.SetBuildScript(BuildScript("wait %MURK_WORLD_STATE%\\go\n"));
    world.environment[L"MURK_WORLD_OPEN_FILE"] = world.image.native();
    world.environment[L"MURK_WORLD_PICKS"] = world.install.parent_path().native();
    world.Start();

    EXPECT_EQ(world.Text(setup::kStatusLine), L"Ready.");
    EXPECT_EQ(world.Text(setup::kMainButton), L"Install");
    EXPECT_FALSE(world.Visible(setup::kPlayButton));
    world.Click(setup::kSourceBrowse);
    ASSERT_TRUE(WaitUntil([&] { return world.Text(setup::kSourceBox) == world.image.native(); }));
    world.Click(setup::kFolderBrowse);
    ASSERT_TRUE(WaitUntil([&] { return world.Text(setup::kFolderBox) == world.install.native(); }));
    EXPECT_TRUE(world.Text(setup::kSpaceNote).starts_with(L"100.0 GB free on that drive"));

    world.Click(setup::kMainButton);
    // The build holds at 60 %: the window shows its status and progress meanwhile.
    ASSERT_TRUE(WaitUntil([&] {
        return world.Text(setup::kStatusLine) == L"Generating C++ from the game's code" &&
               world.Progress() == 60;
    })) << U8(world.Text(setup::kStatusLine));
    EXPECT_EQ(world.Text(setup::kMainButton), L"Cancel");
    EXPECT_FALSE(world.Enabled(setup::kSourceBox));
    EXPECT_FALSE(world.Enabled(setup::kFolderBrowse));
    WriteBytes(world.state / L"go", "");

    ExpectEndBox(DoneMessage());
    EXPECT_EQ(world.Text(setup::kStatusLine), DoneMessage());
    EXPECT_EQ(world.Text(setup::kMainButton), L"Update");
    EXPECT_TRUE(world.Visible(setup::kPlayButton));
    EXPECT_EQ(world.Progress(), 100);
    EXPECT_FALSE(world.Visible(setup::kDetailsView));

    EXPECT_EQ(world.LogLines(), Join({Header(),
                                      AllDownloaded(),
                                      Cloned(),
                                      Built(world.image),
                                      {std::string(kDone) + kOnDesktop}}));
    for (const Tool& tool : kTools) {
        EXPECT_TRUE(fs::exists(Program(tool))) << tool.name;
        EXPECT_FALSE(fs::exists(Tools() / (std::string(tool.name) + ".zip"))) << tool.name;
    }
    EXPECT_EQ(ReadBytes(world.Repository() / L"game" / L"extracted" / L"default.xex"),
              ReadBytes(world.image));
    EXPECT_TRUE(fs::exists(world.image));
    EXPECT_EQ(ReadBytes(world.state / L"environment.txt").find("PROXY="), std::string::npos)
        << "no proxy in Windows, none for git";
    ExpectShortcut();
    ShowTheEnd(world);

    world.Click(setup::kPlayButton);
    EXPECT_EQ(world.WaitForExit(), 0u);
    const fs::path launched = world.Launcher().parent_path() / L"launched.txt";
    const std::string folder = U8(world.Launcher().parent_path().native()) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadBytes(launched).starts_with(folder); }))
        << ReadBytes(launched);
}

using PrefixWideScenario = Scenario;

// Scenario 2: "--update" on an install: nothing downloaded, no disc, the branch updated, the
// build rerun, the launcher started and Setup closed, without a word. The PC meanwhile holds
// what other programs leave: another Python's home and path, a stray git variable, a working
// copy that git takes for another owner's (as on an exFAT drive), a proxy set in Windows. The
// update says what it left out of the build's environment, which runs Python in UTF-8 mode, and
// that git and Python use the proxy, its sign-in masked; the launcher gets the user's environment.
TEST_F(PrefixWideScenario, UpdateRebuildsOnTheBranchStartsTheLauncherAndCloses) {
    world.PublishTools();
    world.PublishProject();
    FreshInstall();
    const std::size_t requestsBefore = world.ToolRequests().size();
    // The project moved on since.
    WriteBytes(world.remote / L"NEWS.md", "a newer commit\n");
    world.SetBuildScript(BuildScript("env PYTHONUTF8\n"));
    world.environment[L"PYTHONHOME"] = L"C:\\OSGeo4W\\apps\\Python39";
    world.environment[L"PYTHONPATH"] = L"C:\\OSGeo4W\\apps\\Python39\\Lib";
    world.environment[L"GIT_DIR"] = (world.root / L".git").native();
    WriteBytes(world.state / L"state.txt", "branch=main\nowner=other\n");
    const SystemProxySetting proxy("me:secret@127.0.0.1:3128", "<local>;*.test");

    world.Start(L"--update \"" + world.install.native() + L"\"");
    EXPECT_EQ(world.WaitForExit(), 0u);
    const fs::path launched = world.Launcher().parent_path() / L"launched.txt";
    EXPECT_TRUE(WaitUntil([&] { return ReadBytes(launched).ends_with("\nHTTPS_PROXY=\n"); }))
        << ReadBytes(launched);

    Lines tools = {"(PYTHONHOME is set on this PC; the build runs without it)",
                   "(PYTHONPATH is set on this PC; the build runs without it)",
                   "(GIT_DIR is set on this PC; the build runs without it)",
                   "(git and Python use the system's proxy ***@127.0.0.1:3128)",
                   "== Checking the tools"};
    for (const Tool& tool : kTools)
        tools.push_back(std::string(tool.name) + ": " + U8(Program(tool).native()));
    Lines built = Built({});
    built.insert(built.begin() + 5, "PYTHONUTF8=1");
    EXPECT_EQ(LastJob(), Join({Header(),
                               tools,
                               {"== Updating the source code"},
                               Updated(),
                               built,
                               {std::string(kDone) + kOnDesktop}}));
    // git got safe.directory (the stand-in checks it) and long paths through its environment.
    const std::string environment = ReadBytes(world.state / L"environment.txt");
    for (const char* line :
         {"GIT_CONFIG_KEY_1=core.longpaths", "GIT_CONFIG_VALUE_1=true",
          "HTTPS_PROXY=http://me:secret@127.0.0.1:3128", "NO_PROXY=localhost,.test"})
        EXPECT_NE(environment.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(environment.find("\nGIT_DIR="), std::string::npos);
    EXPECT_EQ(world.ToolRequests().size(), requestsBefore);
    EXPECT_EQ(ReadBytes(world.Repository() / L"NEWS.md"), "a newer commit\n");
    EXPECT_TRUE(fs::exists(world.image));
    ExpectShortcut();
}

// Scenario 3: an extracted disc folder with every option the window allows for it: the tools and
// the leftovers go with their sizes, the disc folder stays.
TEST_F(Scenario, ExtractedDiscFolderWithFreeSpaceKeepsTheFolderAndFreesToolsAndLeftovers) {
    world.PublishTools();
    world.PublishProject();
    world.Start();
    world.Click(setup::kFolderOption);
    ASSERT_TRUE(WaitUntil([&] { return world.Checked(setup::kFolderOption); }));
    EXPECT_FALSE(world.Enabled(setup::kDeleteImageOption));
    EXPECT_FALSE(world.Checked(setup::kDeleteImageOption));
    world.SetText(setup::kSourceBox, world.discFolder.native());
    world.SetText(setup::kFolderBox, world.install.native());
    world.Click(setup::kFreeSpaceOption);
    ASSERT_TRUE(WaitUntil([&] { return world.Checked(setup::kFreeSpaceOption); }));
    EXPECT_TRUE(world.Checked(setup::kShortcutOption));
    world.Click(setup::kMainButton);

    ExpectEndBox(DoneMessage() + L"\n\n" + setup::Widen(FreedSentence()));
    EXPECT_EQ(world.Text(setup::kMainButton), L"Update");

    EXPECT_EQ(world.LogLines(), Join({Header(),
                                      AllDownloaded(),
                                      Cloned(),
                                      Built(world.discFolder),
                                      Freeing(),
                                      {std::string(kDone) + kOnDesktop, "", FreedSentence()}}));
    EXPECT_FALSE(fs::exists(Tools()));
    EXPECT_FALSE(fs::exists(world.Repository() / L"build" / L"obj" / L"main.obj"));
    EXPECT_FALSE(fs::exists(world.Repository() / L"generated" / L"ppc"));
    EXPECT_TRUE(fs::exists(world.Launcher()));
    const fs::path extracted = world.Repository() / L"game" / L"extracted";
    EXPECT_EQ(ReadBytes(extracted / L"default.xex"), "MURK extracted: default.xex");
    EXPECT_EQ(ReadBytes(extracted / L"media" / L"title.bik"), "a movie");
    EXPECT_EQ(ReadBytes(world.discFolder / L"default.xex"), "MURK extracted: default.xex");
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Scenario 3 with a disc image: all three options on, so the final message has all three
// paragraphs and the image is gone once its files are extracted.
TEST_F(Scenario, DiscImageWithAllThreeOptionsDeletesTheImageAfterAsking) {
    world.PublishTools();
    world.PublishProject();
    world.Start();
    world.SetText(setup::kSourceBox, world.image.native());
    world.SetText(setup::kFolderBox, world.install.native());
    world.Click(setup::kFreeSpaceOption);
    world.Click(setup::kDeleteImageOption);
    ASSERT_TRUE(WaitUntil([&] {
        return world.Checked(setup::kFreeSpaceOption) && world.Checked(setup::kDeleteImageOption);
    }));
    world.Click(setup::kMainButton);
    HWND question = world.WaitForBox();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(World::BoxText(question),
              L"Delete the disc image when it's been extracted?\n\n" + world.image.native() +
                  L"\n\nThe game only needs the extracted files; you'd need the disc image "
                  L"again only to install somewhere else.");
    World::Press(question, IDYES);

    const std::string imageSentence =
        "The disc image was deleted (the game's files are in murk-recomp\\game\\extracted).";
    ExpectEndBox(DoneMessage() + L"\n\n" + setup::Widen(FreedSentence()) + L"\n\n" +
                 setup::Widen(imageSentence));
    EXPECT_EQ(world.LogLines(),
              Join({Header(),
                    AllDownloaded(),
                    Cloned(),
                    Built(world.image),
                    Freeing(),
                    {"Deleted the disc image " + U8(world.image.native()),
                     std::string(kDone) + kOnDesktop, "", FreedSentence(), "", imageSentence}}));
    EXPECT_FALSE(fs::exists(world.image));
    EXPECT_FALSE(fs::exists(Tools()));
    EXPECT_EQ(ReadBytes(world.Repository() / L"game" / L"extracted" / L"default.xex"),
              "MURK disc image: default.xex and the rest of the disc");
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Scenario 4: some tools on the user's PATH, the others left in "tools" by an earlier run:
// nothing is downloaded, and the build finds each where the tools step put it.
TEST_F(Scenario, ToolsOnThePathOrInTheToolsFolderAreUsedWithoutDownloads) {
    world.PublishProject();
    const fs::path user = world.root / L"User";
    const fs::path userGit = user / L"Git" / L"cmd" / L"git.exe";
    const fs::path userPython = user / L"Python312" / L"python.exe";
    for (const fs::path& program : {userGit, userPython})
        fs::create_directories(program.parent_path());
    fs::copy_file(StandinProgram(L"git", L"git.exe"), userGit);
    fs::copy_file(StandinProgram(L"python", L"python.exe"), userPython);
    for (const Tool& tool : {kTools[1], kTools[2], kTools[3]}) {
        fs::create_directories(Program(tool).parent_path());
        fs::copy_file(StandinProgram(L"child", L"child.exe"), Program(tool));
        MarkMadeBySetup(Tools() / tool.name);
    }
    const std::wstring userPath = L";" + userGit.parent_path().native() + L";;" +
                                  userPython.parent_path().native() + L";" +
                                  world.environment[L"PATH"];
    world.environment[L"PATH"] = userPath;
    world.SetBuildScript(BuildScript("env PATH\n"));

    StartInstall(world.image);
    ExpectEndBox(DoneMessage());

    const Lines log = world.LogLines();
    const Lines tools = {"== Checking the tools",
                         "Git: using " + U8(userGit.native()),
                         "CMake: " + U8(Program(kTools[1]).native()),
                         "Ninja: " + U8(Program(kTools[2]).native()),
                         "Clang: " + U8(Program(kTools[3]).native()),
                         "Python: using " + U8(userPython.native())};
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(Lines(log.begin() + 1, log.begin() + 7), tools);
    EXPECT_TRUE(world.ToolRequests().empty());
    // Each tool folder goes in front of those added before it, all in front of the user's PATH.
    const std::string path = "PATH=" + U8(Program(kTools[3]).parent_path().native()) + ";" +
                             U8(Program(kTools[2]).parent_path().native()) + ";" +
                             U8(Program(kTools[1]).parent_path().native()) + ";" + U8(userPath);
    EXPECT_NE(std::find(log.begin(), log.end(), path), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "cmake.exe: " + U8(Program(kTools[1]).native())),
              log.end());
    EXPECT_EQ(log.back(), std::string(kDone) + kOnDesktop);
    EXPECT_FALSE(fs::exists(Tools() / L"Git"));
    EXPECT_FALSE(fs::exists(Tools() / L"Python"));
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Windows' search order for winhttp.dll and bcrypt.dll, for the programs of one file name: Wine
// prefers its own DLLs unless told otherwise, per program in its registry (a WINEDLLOVERRIDES
// set here would not reach a child). Undone at the end.
class NativeDllsFirst {
  public:
    explicit NativeDllsFirst(std::vector<std::wstring> programs) : programs_(std::move(programs)) {
        for (const std::wstring& program : programs_) {
            const std::wstring key = kAppDefaults + program + L"\\DllOverrides";
            for (const wchar_t* dll : {L"winhttp", L"bcrypt"})
                RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), dll, REG_SZ, L"native,builtin",
                                sizeof L"native,builtin");
        }
    }
    ~NativeDllsFirst() {
        for (const std::wstring& program : programs_)
            RegDeleteTreeW(HKEY_CURRENT_USER, (kAppDefaults + program).c_str());
    }
    NativeDllsFirst(const NativeDllsFirst&) = delete;
    NativeDllsFirst& operator=(const NativeDllsFirst&) = delete;

  private:
    static constexpr wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\";
    std::vector<std::wstring> programs_;
};

// Setup started from Downloads, the current folder too (as Explorer makes it), with someone
// else's DLLs and programs named like what it uses lying there, and Windows' search order for
// those DLLs: nothing of them is loaded or run, and a fresh install with every download (WinHTTP
// for each, BCrypt for each digest) goes as usual.
TEST_F(Scenario, NothingPlantedBesideSetupIsLoadedOrRun) {
    world.PublishTools();
    world.PublishProject();
    const fs::path downloads = world.root / L"Downloads";
    fs::create_directories(downloads);
    const fs::path program = downloads / L"MurkSetup.exe";
    fs::copy_file(world.program, program);
    const std::vector<fs::path> planted = {downloads / L"winhttp.dll", downloads / L"bcrypt.dll",
                                           downloads / L"git.exe", downloads / L"python.exe"};
    for (const fs::path& copy : planted)
        fs::copy_file(StandinProgram(L"planted",
                                     copy.extension() == L".dll" ? L"planted.dll" : L"planted.exe"),
                      copy);
    const NativeDllsFirst windowsOrder({L"MurkSetup.exe", L"probe.exe"});
    world.program = program;
    world.currentFolder = downloads;

    // A program there that loads winhttp.dll the ordinary way gets the planted one: what the
    // marks below would show of Setup.
    const fs::path probe = downloads / L"probe.exe";
    fs::copy_file(StandinProgram(L"child", L"child.exe"), probe);
    std::wstring probeCommand = L"\"" + probe.native() + L"\" load:winhttp.dll";
    STARTUPINFOW startup{.cb = sizeof startup};
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessW(nullptr, probeCommand.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, downloads.c_str(), &startup, &started));
    const setup::UniqueHandle probeThread(started.hThread);
    const setup::UniqueHandle probeProcess(started.hProcess);
    ASSERT_EQ(WaitForSingleObject(probeProcess.get(), 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(fs::exists(downloads / L"winhttp.dll.loaded"));
    fs::remove(downloads / L"winhttp.dll.loaded");

    FreshInstall();
    EXPECT_EQ(world.LogLines(), Join({Header(),
                                      AllDownloaded(),
                                      Cloned(),
                                      Built(world.image),
                                      {std::string(kDone) + kOnDesktop}}));
    for (const fs::path& copy : planted) {
        EXPECT_FALSE(fs::exists(copy.native() + L".loaded")) << copy;
        EXPECT_FALSE(fs::exists(copy.native() + L".ran")) << copy;
    }
}

// Scenario 5: cancelling a tool download, then a second run from what was left.
TEST_F(Scenario, CancelDuringToolDownloadThenSecondRunCompletes) {
    world.PublishTools();
    world.PublishProject();
    world.StallDownload("MinGit-2.47.1-64-bit.zip");
    StartInstall(world.image);
    ASSERT_TRUE(WaitUntil(
        [&] { return world.Text(setup::kStatusLine).starts_with(L"Downloading Git: "); }));
    world.Click(setup::kMainButton);
    // The stalled download is given up at once: the job ends while the host still holds it.
    ExpectFailure(L"Cancelled.");
    world.ReleaseDownload();
    EXPECT_EQ(world.LogLines(),
              Join({Header(),
                    {"== Checking the tools",
                     "Git: downloading " + U8(world.Origin()) + kTools[0].url, "Cancelled."}}));
    EXPECT_FALSE(fs::exists(Program(kTools[0])));
    EXPECT_FALSE(fs::exists(world.Repository()));
    EXPECT_TRUE(world.RunningChildren().empty());
    // What arrived is kept for the next run.
    EXPECT_TRUE(fs::exists(Tools() / L"Git.zip.resume"));

    world.Click(setup::kMainButton);
    ExpectEndBox(DoneMessage());
    // It asked for the rest only, and its log reads as any run's.
    const auto requests = world.server.Requests();
    const auto resumed = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
        return request.target == kTools[0].url && !request.Header("Range").empty();
    });
    EXPECT_NE(resumed, requests.end());
    EXPECT_FALSE(fs::exists(Tools() / L"Git.zip.resume"));
    EXPECT_EQ(LastJob(), Join({Header(),
                               AllDownloaded(),
                               Cloned(),
                               Built(world.image),
                               {std::string(kDone) + kOnDesktop}}));
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Scenario 5: cancelling the build kills the script and what it started; the next run builds
// without the disc, whose files the first run had already extracted.
TEST_F(Scenario, CancelDuringBuildStopsEveryProcessThenSecondRunCompletes) {
    const DWORD compiler = InstallUpToAHeldBuild();
    world.Click(setup::kMainButton);
    ExpectFailure(L"Cancelled.");
    ExpectNothingOfTheJobRunning(compiler);
    const Lines log = world.LogLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "==> Waiting for the compiler");
    EXPECT_EQ(log.back(), "Cancelled.");
    EXPECT_FALSE(fs::exists(world.Launcher()));

    world.SetBuildScript(BuildScript());
    const std::size_t requestsBefore = world.ToolRequests().size();
    world.Click(setup::kMainButton);
    ExpectEndBox(DoneMessage());
    EXPECT_EQ(world.ToolRequests().size(), requestsBefore);
    const Lines again = LastJob();
    EXPECT_NE(std::find(again.begin(), again.end(), "$ python -u tools\\build.py"), again.end());
    EXPECT_EQ(again.back(), std::string(kDone) + kOnDesktop);
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Scenario 5: closing the window while the build runs, answered Yes: the job stops, its
// processes die and the program ends; a second start completes the install.
TEST_F(Scenario, ClosingDuringBuildAnsweredYesStopsAndEndsThenSecondRunCompletes) {
    const DWORD compiler = InstallUpToAHeldBuild();
    world.Close();
    HWND question = world.WaitForBox();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(World::BoxText(question), L"Setup is still running. Stop it?");
    World::Press(question, IDYES);
    EXPECT_EQ(world.WaitForExit(), 0u);
    ExpectNothingOfTheJobRunning(compiler);
    EXPECT_EQ(world.LogLines().back(), "Cancelled.");
    EXPECT_FALSE(fs::exists(world.Shortcut()));

    world.SetBuildScript(BuildScript());
    StartInstall({});
    ExpectEndBox(DoneMessage());
    EXPECT_EQ(LastJob().back(), std::string(kDone) + kOnDesktop);
    ExpectShortcut();
    ExpectClosesCleanly();
}

// Scenario 5: closing the window while a download has stopped flowing, answered Yes: the
// program ends at once, waiting neither for the host nor for the platform to let go.
TEST_F(Scenario, ClosingDuringAStalledDownloadAnsweredYesEndsAtOnce) {
    world.PublishTools();
    world.PublishProject();
    world.StallDownload("cmake-3.31.2-windows-x86_64.zip");
    StartInstall(world.image);
    ASSERT_TRUE(WaitUntil(
        [&] { return world.Text(setup::kStatusLine).starts_with(L"Downloading CMake: "); }));
    world.Close();
    HWND question = world.WaitForBox();
    ASSERT_NE(question, nullptr);
    World::Press(question, IDYES);
    EXPECT_EQ(world.WaitForExit(std::chrono::seconds(5)), 0u);
    world.ReleaseDownload();
    EXPECT_EQ(world.LogLines().back(), "Cancelled.");
    EXPECT_TRUE(fs::exists(Tools() / L"CMake.zip.resume"));
}

// Windows ending the session is held up while the build runs; called off, it changes nothing;
// when it comes anyway the build stops, no child is left, the log says why and Setup ends.
TEST_F(Scenario, WindowsEndingTheSessionDuringTheBuildStopsTheJobAndSetup) {
    const DWORD compiler = InstallUpToAHeldBuild();
    DWORD_PTR answer = TRUE;
    SendMessageTimeoutW(world.Window(), WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &answer);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(FALSE));
    SendMessageTimeoutW(world.Window(), WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 5000, &answer);
    EXPECT_EQ(world.Text(setup::kMainButton), L"Cancel");
    SendMessageTimeoutW(world.Window(), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 10000, &answer);
    EXPECT_EQ(world.WaitForExit(3s), 0u);
    ExpectNothingOfTheJobRunning(compiler);
    EXPECT_EQ(world.LogLines().back(), "Stopped because Windows is shutting down or signing out.");
}

// A second Setup on the folder of a running one, by "--update" or by Install (with the folder
// spelt otherwise), starts nothing: it says so, and neither makes nor logs anything.
TEST_F(Scenario, ASecondSetupOnTheFolderOfARunningOneStartsNothing) {
    InstallUpToAHeldBuild();
    const Lines log = world.LogLines();

    world.Start(L"--update \"" + world.install.native() + L"\"");
    ExpectEndBox(L"Setup is already running for this folder.");
    EXPECT_EQ(world.WaitForExit(), 0u);

    world.Start();
    std::wstring otherwise = world.install.native() + L"\\";
    CharUpperW(otherwise.data());
    world.SetText(setup::kFolderBox, otherwise);
    world.Click(setup::kMainButton);
    ExpectEndBox(L"Setup is already running for this folder.");
    EXPECT_FALSE(world.Visible(setup::kDetailsView)) << "as it was: no job failed";
    EXPECT_EQ(world.LogLines(), log);
    DWORD_PTR answer = FALSE;  // an idle Setup never holds up the end of the session
    SendMessageTimeoutW(world.Window(), WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &answer);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    ExpectClosesCleanly();
}

// Scenario 6: failures, each with its exact message, the log ending in it, and the window idle.
TEST_F(Scenario, NoNetworkForTheFirstLookup) {
    world.environment[L"MURK_WORLD_ORIGIN"] = L"http://127.0.0.1:9";
    StartInstall(world.image);
    const std::wstring message =
        L"Couldn't reach GitHub to find git-for-windows/git. Check the internet connection.";
    ExpectFailure(message);
    EXPECT_EQ(world.LogLines(), Join({Header(), {"== Checking the tools", U8(message)}}));
    EXPECT_TRUE(fs::is_directory(Tools()));
    EXPECT_TRUE(fs::is_empty(Tools()));
    EXPECT_FALSE(fs::exists(world.Repository()));
    ExpectClosesCleanly();
}

TEST_F(Scenario, AssetMissingFromARelease) {
    world.PublishTools();
    world.server.Serve(
        "/repos/Kitware/CMake/releases/latest",
        {.body = ReleaseDocument("v3.31.2", {{"cmake-3.31.2-windows-arm64.zip",
                                              world.server.OriginUtf8() + "/x", ""}})});
    StartInstall(world.image);
    const std::wstring message = L"No download of Kitware/CMake matched what Setup expects.";
    ExpectFailure(message);
    EXPECT_EQ(world.LogLines(),
              Join({Header(), {"== Checking the tools"}, Downloaded(kTools[0]), {U8(message)}}));
    EXPECT_TRUE(fs::exists(Program(kTools[0])));
    EXPECT_FALSE(fs::exists(Tools() / L"CMake"));
    ExpectClosesCleanly();
}

TEST_F(Scenario, DamagedDownloadIsNeitherUnpackedNorRun) {
    world.PublishTools();
    world.server.Serve("/downloads/ninja-win.zip", {.body = "PK damaged on the way"});
    StartInstall(world.image);
    const std::wstring message = L"Couldn't download Ninja (the file arrived damaged).";
    ExpectFailure(message);
    const Lines log = world.LogLines();
    const Lines before = Join({Header(),
                               {"== Checking the tools"},
                               Downloaded(kTools[0]),
                               Downloaded(kTools[1]),
                               {Downloaded(kTools[2]).front()}});
    ASSERT_EQ(log.size(), before.size() + 2);
    EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
    EXPECT_TRUE(log[before.size()].starts_with("Ninja: the release lists SHA-256 "))
        << log[before.size()];
    EXPECT_NE(log[before.size()].find(", the download has "), std::string::npos);
    EXPECT_EQ(log.back(), U8(message));
    EXPECT_EQ(ReadBytes(Tools() / L"Ninja.zip"), "PK damaged on the way");
    EXPECT_FALSE(fs::exists(Tools() / L"Ninja" / L"ninja.exe"));
    ExpectClosesCleanly();
}

TEST_F(Scenario, BuildThatExitsNonZero) {
    world.PublishTools();
    world.PublishProject();
    world.SetBuildScript(
        "#! murk-build-scenario\nline ==> Extracting the game's files\nextract\n"
        "line error: the disc image is unreadable\nexit 1\n");
    StartInstall(world.image);
    const std::wstring message =
        L"The build failed. The log above (also in setup.log) says why; Help > Report a bug in "
        L"the launcher, or a GitHub issue with setup.log attached, gets it looked at.";
    ExpectFailure(message);
    EXPECT_EQ(world.LogLines(),
              Join({Header(),
                    AllDownloaded(),
                    Cloned(),
                    {kBuilding, "$ python -u tools\\build.py --iso " + Quoted(world.image),
                     "==> Extracting the game's files", "error: the disc image is unreadable",
                     U8(message)}}));
    EXPECT_FALSE(fs::exists(world.Launcher()));
    ExpectClosesCleanly();
}

TEST_F(Scenario, BuildThatLeavesNoLauncher) {
    world.PublishTools();
    world.PublishProject();
    std::string script = BuildScript();
    script.erase(script.find("copy launcher"),
                 script.find("line Build finished") - script.find("copy launcher"));
    world.SetBuildScript(script);
    // Both clean-up options on: a failed build must still clean up nothing.
    world.Start();
    world.Click(setup::kFreeSpaceOption);
    world.Click(setup::kDeleteImageOption);
    ASSERT_TRUE(WaitUntil([&] {
        return world.Checked(setup::kFreeSpaceOption) && world.Checked(setup::kDeleteImageOption);
    }));
    world.SetText(setup::kSourceBox, world.image.native());
    world.SetText(setup::kFolderBox, world.install.native());
    world.Click(setup::kMainButton);
    HWND question = world.WaitForBox();
    ASSERT_NE(question, nullptr);
    World::Press(question, IDYES);  // the image may go once it is extracted
    const std::wstring message = L"The build finished but MurkLauncher.exe isn't there.";
    ExpectFailure(message);
    EXPECT_EQ(world.LogLines(),
              Join({Header(), AllDownloaded(), Cloned(), Built(world.image), {U8(message)}}));
    EXPECT_TRUE(fs::exists(world.image));
    EXPECT_TRUE(fs::exists(world.Repository() / L"build" / L"obj" / L"main.obj"));
    EXPECT_TRUE(fs::exists(Program(kTools[0])));
    ExpectClosesCleanly();
}

TEST_F(Scenario, FolderInTheWayOfTheClone) {
    world.PublishTools();
    world.PublishProject();
    fs::create_directories(world.Repository());
    WriteBytes(world.Repository() / L"notes.txt", "my own files");
    StartInstall(world.image);
    const std::wstring message =
        world.Repository().native() +
        L" already exists and isn't a copy of the project. Choose another folder.";
    ExpectFailure(message);
    EXPECT_EQ(world.LogLines(),
              Join({Header(), AllDownloaded(), {"== Downloading the source code", U8(message)}}));
    EXPECT_EQ(ReadBytes(world.Repository() / L"notes.txt"), "my own files");
    EXPECT_TRUE(world.GitCalls().empty());
    ExpectClosesCleanly();
}

TEST_F(Scenario, NotEnoughDiskSpaceAnsweredNo) {
    world.PublishTools();
    world.environment[L"MURK_WORLD_FREE_BYTES"] = std::to_wstring(5ull << 30);
    StartInstall(world.image);
    HWND question = world.WaitForBox();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(World::BoxText(question),
              L"The drive has 5 GB free; about 14 GB is needed. Continue anyway?");
    World::Press(question, IDNO);
    ExpectFailure(L"Not enough disk space.");
    EXPECT_EQ(world.LogLines(), Join({Header(), {"Not enough disk space."}}));
    EXPECT_TRUE(world.server.Requests().empty());
    EXPECT_FALSE(fs::exists(Tools()));
    ExpectClosesCleanly();
}

}  // namespace
}  // namespace murk::test
