// The attacks of a hostile black-box probe on the files around a run: outputs that
// name an input, full and read-only disks, stores that are not what they should be,
// two runs on one store. Each ends with its status and at most one line on standard
// error, and loses nothing: every file it should not write is as it was.
#include "ShellCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace e2e {
namespace {

// The store the sample drive's device keeps under the state folder.
const std::string defaultStore =
    "state/torven-sim/device-USB%5CVID_1234%26PID_5678%26MI_02%5C7%262B3C4D5E%260%260002.store";

const std::string storeText =
    "torven-named-property-store 1\n"
    "string \"TorvenLocation\" \"{0C2B4D6F-8A1E-4F3C-9B5D-7E6F8A9B0C1D}\"\n"
    "end 1\n";

// What each case's folder holds to begin with.
void prepare(const fs::path& folder) {
    fs::copy_file(drivePath, folder / "cap.nmea");
    std::ofstream(folder / "module.so") << "a driver module, as far as the checks go\n";
    std::ofstream(folder / "ttyFAKE") << "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n";
    std::ofstream(folder / "s.store") << storeText;
    fs::create_directories((folder / defaultStore).parent_path());
    std::ofstream(folder / defaultStore) << storeText;
    std::ofstream(folder / "good.gpx") << "<gpx>an earlier track</gpx>\n";
    std::ofstream(folder / "good.svg") << "<svg>an earlier picture</svg>\n";
    std::ofstream(folder / "bad.store") << "torven-named-property-store 1\n"
                                           "string \"TorvenLocation\" \"not-a-GUID\"\n"
                                           "end 1\n";
}

std::map<std::string, std::string> contentsOf(const fs::path& folder,
                                              const std::vector<std::string>& files) {
    std::map<std::string, std::string> kept;
    for (const std::string& file : files) {
        kept[file] = readFile(folder / file);
    }
    return kept;
}

TEST(ProbeAttacks, OnFilesAndTheStoreEachEndWithOneLineAndLoseNothing) {
    const std::string unshare = mountNamespace();
    const std::string longName(300, 'x');
    const std::string longId = "USB\\VID_1234&PID_5678&MI_02\\7&" + std::string(990, 'A') + "&0002";
    // With the earlier outputs, which no run that fails or is killed may touch.
    const std::vector<std::string> inputs = {"cap.nmea", "module.so", "ttyFAKE", "s.store",
                                             defaultStore, "good.gpx", "good.svg"};
    const struct {
        const char* legend;
        // See runShell; "{small N}" mounts an N-byte tmpfs on small/, and a command that
        // begins "{root} " runs only as root.
        std::string command;
        int status;
        std::string says;  // in the one line on standard error; empty: nothing is said
        std::vector<std::string> absent;  // files the run must not leave
        std::string holds;  // a shell test of what the run left, when there is one
        bool refusedBefore = false;  // no record is printed
    } cases[] = {
        // An output that is an input.
        {"--gpx naming the capture", "{sim} --store s.store --gpx cap.nmea cap.nmea", 2,
         "the GPX file cap.nmea is the same file as the capture cap.nmea", {}, "", false},
        {"--svg naming the capture", "{sim} --store s.store --svg cap.nmea cap.nmea", 2,
         "the SVG file cap.nmea is the same file as the capture cap.nmea", {}, "", false},
        {"--svg naming the GPX file", "{sim} --store s.store --svg t.gpx --gpx t.gpx cap.nmea", 2,
         "the GPX file t.gpx is the same file as the SVG file t.gpx", {}, "", false},
        {"--gpx naming the capture through a link",
         "ln -s cap.nmea link.gpx && {sim} --store s.store --gpx link.gpx cap.nmea", 2,
         "the GPX file link.gpx is the same file as the capture cap.nmea", {}, "", false},
        {"--gpx naming the store", "{sim} --store s.store --gpx s.store cap.nmea", 2,
         "the GPX file s.store is the same file as the property store", {}, "", false},
        {"--gpx naming the store kept under the state folder",
         "{sim} --gpx " + defaultStore + " cap.nmea", 2,
         "is the same file as the property store", {}, "", false},
        {"--gpx naming the driver module",
         "{sim} --store s.store --module module.so --gpx module.so cap.nmea", 2,
         "the GPX file module.so is the same file as the driver module module.so", {}, "", false},
        {"--gpx naming the serial port read",
         "{sim} --store s.store --source serial:ttyFAKE --gpx ttyFAKE", 2,
         "the GPX file ttyFAKE is the same file as the source device ttyFAKE", {}, "", false},
        {"--gpx naming the standard input read",
         "{sim} --store s.store --gpx cap.nmea - <cap.nmea", 2,
         "is the same file as standard input (the capture)", {}, "", false},
        {"--store naming the capture", "{sim} --store cap.nmea cap.nmea", 2,
         "is the same file as the capture cap.nmea", {}, "", false},
        {"--store naming the driver module", "{sim} --store module.so --module module.so", 2,
         "is the same file as the driver module module.so", {}, "", false},
        {"standard output appended to the capture", "{sim} --store s.store cap.nmea >>cap.nmea",
         2, "standard output is the same file as the capture cap.nmea", {}, "", false},
        {"standard output appended to the store", "{sim} --store s.store cap.nmea >>s.store", 2,
         "standard output is the same file as the property store", {}, "", false},
        {"--gpx and --store naming one new file", "{sim} --store new.file --gpx new.file", 2,
         "the GPX file new.file is the same file as the property store",
         {"new.file"}, "", false},

        {"--gpx naming the store's lock file", "{sim} --store s.store --gpx s.store.lock cap.nmea",
         2, "the GPX file s.store.lock is the same file as the property store's lock file", {}, "", false},

        // An output that is not a regular file: refused before the run, and left as
        // it was, or written in place where it holds nothing to lose.
        {"--svg naming a device node",
         "{root} mknod node c 1 3 && {sim} --store s.store --svg node cap.nmea", 1,
         "the SVG file node is a device, not a regular file", {}, "test -c node", true},
        {"--svg naming a FIFO", "mkfifo fifo && {sim} --store s.store --svg fifo cap.nmea", 1,
         "the SVG file fifo is a FIFO, not a regular file", {}, "test -p fifo", true},
        {"--svg naming a folder", "mkdir pictures && {sim} --store s.store --svg pictures cap.nmea",
         1, "cannot write SVG file pictures: it is a folder", {}, "test -d pictures", true},
        {"--gpx naming a FIFO nobody reads",
         "mkfifo fifo && {sim} --store s.store --gpx fifo cap.nmea", 1,
         "cannot write GPX file fifo: no process reads the FIFO", {}, "test -p fifo", true},
        {"--svg through a link: the picture it names is replaced, its mode kept",
         "cp good.svg old.svg && chmod 640 old.svg && ln -s old.svg link.svg && "
         "{sim} --store s.store --svg link.svg cap.nmea >/dev/null",
         0, "", {},
         "test -L link.svg && test \"$(stat -c %a old.svg)\" = 640 && grep -q 'fixes around' old.svg", false},
        {"--gpx through a link that names no file yet",
         "ln -s new.gpx link.gpx && {sim} --store s.store --gpx link.gpx cap.nmea >/dev/null", 0, "",
         {}, "test -L link.gpx && grep -q '</gpx>' new.gpx", false},

        // A run that fails or is killed leaves the earlier track and picture.
        {"a module that does not load, with earlier outputs",
         "{sim} --store s.store --module module.so --gpx good.gpx --svg good.svg cap.nmea", 1,
         "cannot load the driver module module.so", {}, "", true},
        {"a source nobody serves, with earlier outputs",
         "{sim} --store s.store --source tcp:127.0.0.1:1 --gpx good.gpx --svg good.svg", 1,
         "source not reachable", {}, "", true},
        {"a damaged gzip capture, with earlier outputs",
         "gzip -c cap.nmea | head -c 20000 >cut.gz && "
         "{sim} --store s.store --gpx good.gpx --svg good.svg cut.gz",
         1, "cannot read capture cut.gz: the gzip data is cut short", {}, "", true},
        // It held the store only while its driver read the identifier: it leaves no
        // lock file.
        {"a run killed midway, with earlier outputs",
         "{sim} --store s.store --realtime --gpx good.gpx --svg good.svg cap.nmea >/dev/null & "
         "sleep 3; pkill -KILL -P $!; { wait $!; } 2>/dev/null; status=$?; exit $status",
         137, "", {}, "", false},

        // A full disk under an output.
        {"--gpx on /dev/full", "{sim} --store s.store --gpx /dev/full cap.nmea >/dev/null", 1,
         "cannot write GPX file /dev/full: No space left on device", {}, "", false},
        {"--gpx on a full file system",
         "{small 16384} && {sim} --store s.store --gpx small/t.gpx cap.nmea >/dev/null", 1,
         "cannot write GPX file small/t.gpx: No space left on device", {}, "", false},
        {"the store on a full file system",
         "{small 8192} && head -c 8192 /dev/zero >small/fill; "
         "{sim} --store small/new.store cap.nmea",
         1, "in the property store small/new.store: cannot write it: the disk is full", {}, "", false},
        {"the store on a read-only file system",
         "{small 8192} && mount -o remount,ro small && {sim} --store small/new.store cap.nmea", 1,
         "in the property store small/new.store: cannot write it: Read-only file system", {}, "", false},

        // A store that is not what it should be.
        {"a FIFO as the store", "mkfifo fifo.store && {sim} --store fifo.store cap.nmea", 1,
         "fifo.store is a FIFO, not a regular file", {}, "", false},
        {"a folder as the store", "mkdir folder.store && {sim} --store folder.store cap.nmea", 1,
         "folder.store is a folder, not a regular file", {}, "", false},
        // A node of its own, not /dev/null: a run that failed to refuse it would put a
        // file in its place.
        {"a device as the store",
         "{root} mknod null.store c 1 3 && {sim} --store null.store cap.nmea", 1,
         "null.store is a device, not a regular file", {}, "", false},
        {"a store whose identifier is no GUID", "{sim} --store bad.store cap.nmea", 1,
         "bad.store: the identifier it holds is unreadable", {}, "", false},
        {"a store whose name is too long", "{sim} --store " + longName + " cap.nmea", 1,
         longName + ": its name is too long", {}, "", false},
        {"a store whose folder is a file", "{sim} --store cap.nmea/s.store cap.nmea", 1,
         "cannot keep the property store cap.nmea/s.store: cap.nmea is not a folder", {}, "", false},
        {"an instance identifier longer than the framework takes",
         "{sim} --store s.store --instance-id '" + longId + "'", 2, "--instance-id", {}, "", false},

        // Two runs at once: they go on side by side.
        {"two runs at once on one new store",
         "({sim} --store new.store cap.nmea >/dev/null; echo $? >first) & "
         "{sim} --store new.store cap.nmea >/dev/null; second=$?; wait; "
         "exit $((second + $(cat first)))",
         0, "", {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string command = c.command;
        if (command.rfind("{root} ", 0) == 0) {
            if (geteuid() != 0) {
                std::printf("[  SKIPPED ] %s: only root makes a device node\n", c.legend);
                continue;
            }
            command.erase(0, 7);
        }
        const std::size_t small = command.find("{small ");
        if (small != std::string::npos) {
            if (unshare.empty()) {
                std::printf("[  SKIPPED ] %s: no tmpfs can be mounted here\n", c.legend);
                continue;
            }
            const std::size_t end = command.find('}', small);
            const std::string size = command.substr(small + 7, end - small - 7);
            command.replace(small, end - small + 1,
                            "mkdir small && mount -t tmpfs -o size=" + size + " tmpfs small");
            command = unshare + " sh -c '" + command + "'";
        }
        TemporaryFolder folder;
        prepare(folder.path());
        const std::map<std::string, std::string> before = contentsOf(folder.path(), inputs);

        const Finished run = runShell(command, folder.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.says.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.err.rfind("torven-sim: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
        if (c.status == 2 || c.refusedBefore) {
            EXPECT_EQ(run.out, "") << "no records";
        }
        if (!c.holds.empty()) {
            EXPECT_EQ(runShell(c.holds, folder.path()).status, 0) << c.holds;
        }
        EXPECT_EQ(contentsOf(folder.path(), inputs), before) << "an input was written over";
        for (const std::string& file : c.absent) {
            EXPECT_FALSE(fs::exists(folder.path() / file)) << file;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(".lock") == std::string::npos &&
                        name.find(".tmp") == std::string::npos)
                << "left behind: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace e2e
