// dravctl-standin's fault rules as a user drives them: --faults FILE at
// start, --fault NAME add/list/del/clear against the running model, what the
// library then meets, and who may change the rules.
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "dravctl.h"
#include "system.hpp"

namespace {

using nlohmann::json;

// Contents for the HA entry that the test adds. The test checks how many entries br0 then holds,
// not these bytes.
const uint8_t kA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kA2[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

// Counts the names handed out in this process. Together with the process id it keeps models apart,
// both within one run and between test programs running side by side.
int made = 0;

std::string fresh_name() {
    return "ft" + std::to_string(getpid()) + "-" + std::to_string(made++);
}

// The tool's command line, with the emulator in front where the tests run
// under one.
std::vector<std::string> tool_command(const std::vector<std::string> &args) {
    return testsys::emulated_command(DRAVCTL_TEST_EMULATOR, DRAVCTL_STANDIN_TOOL, args);
}

// Becomes the user nobody; false where it cannot.
bool as_nobody() {
    const unsigned nobody = testsys::nobody_uid();
    // The user id has to change last: once the process is no longer root it may not change its
    // groups. The chain stops at the first step that fails, and an id of 0 means that there is no
    // such user to become.
    return nobody != 0 && setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

using testsys::spawn;

// What a finished run of the tool left behind. An exit_code of -1 means that it did not exit by
// itself, for example because a signal ended it.
struct ToolRun {
    int exit_code;
    std::string out;
    std::string err;
};

// Runs the tool to its end. Its output goes to temporary files and not to pipes, so it can be
// waited for first and read afterwards: a full pipe would block the tool while nobody reads. Tests
// pass as_nobody as before to run the tool as another user.
ToolRun run_tool(const std::vector<std::string> &args, const std::function<bool()> &before = {}) {
    const int out_fd = testsys::temporary_file();
    const int err_fd = testsys::temporary_file();
    const pid_t child = spawn(tool_command(args), out_fd, err_fd, before);
    int status = 0;
    waitpid(child, &status, 0);
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsys::file_contents(out_fd),
                testsys::file_contents(err_fd)};
    close(out_fd);
    close(err_fd);
    return run;
}

// How scripts wait for a stand-in: retry --dump until it answers.
bool answers(const std::string &name) {
    // 200 tries with 50 ms between them make about 10 seconds of sleep, plus the time of the runs,
    // before the model counts as not started.
    for (int i = 0; i < 200; ++i) {
        if (run_tool({"--dump", name}).exit_code == 0) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

// Writes the text to a new file in the current directory and returns its name. The caller removes
// the file.
std::string rules_file(const std::string &text) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "dravctl-faults-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

// A model run by the tool, stopped as Ctrl-C stops it.
class RunningModel {
public:
    explicit RunningModel(const std::vector<std::string> &options,
                          const std::function<bool()> &before = {})
        : name_(fresh_name()), trace_fd_(testsys::temporary_file()) {
        std::vector<std::string> args = options;
        // The model's name goes after the options, as the last word of the command line.
        args.push_back(name_);
        pid_ = spawn(tool_command(args), trace_fd_, -1, before);
        ready_ = answers(name_);
    }
    ~RunningModel() {
        stop();
        close(trace_fd_);
    }
    // May be called more than once: trace() and the destructor both do. Clearing pid_ after the
    // wait keeps a later call from signalling a process id that the system may have given to
    // another process; such a call returns the saved status.
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            waitpid(pid_, &status_, 0);
            pid_ = 0;
        }
        return status_;
    }
    // Stops the model first, so that the file holds all it wrote up to its exit. Nothing can be
    // asked of the model afterwards, so a test reads the trace last.
    std::string trace() {
        stop();
        return testsys::file_contents(trace_fd_);
    }
    const std::string &name() const {
        return name_;
    }
    bool ready() const {
        return ready_;
    }
    json rules() {
        const ToolRun listed = run_tool({"--fault", name_, "list", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        // With exceptions turned off, text that is not JSON gives a discarded value instead of
        // throwing; a test can then check is_array before it indexes.
        return json::parse(listed.out, nullptr, false);
    }
    json bridges() {
        const ToolRun dumped = run_tool({"--dump", name_});
        EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
        return json::parse(dumped.out, nullptr, false)["bridges"];
    }

private:
    std::string name_;
    int trace_fd_;
    pid_t pid_ = 0;
    // The raw status from waitpid, which stays 0 until the model has been stopped.
    int status_ = 0;
    bool ready_ = false;
};

class FaultTool : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(standin::kUnprivilegedVariable, "1", 1);
    }
    void TearDown() override {
        // The variable holds a model's name, and that model ends with its test; left set, it would
        // point the next test's library calls at it.
        unsetenv(standin::kEnvironmentVariable);
    }
};

// One model goes through a whole life: rules from a file, library calls that meet them, changes by
// command while it serves, and at last its trace. The steps build on each other: the hits, the ids
// and the state of br0 come from the calls before.
TEST_F(FaultTool, RulesFromAFileActAndChangeWhileTheModelServes) {
    const std::string path = rules_file(
        "# the first add is carried out and never answered\n"
        "HA_ADD times 1 lost-reply\n"
        "\n"
        "   SET_TCPSP bridge br0 status INVALID_PARAMETER   # a refusal\n");
    RunningModel model({"--trace", "--faults", path});
    // The constructor has waited for the model's answer by now, so a model that is ready has
    // already read its rules and no longer needs the file. Removing it earlier could take it away
    // before the tool opens it.
    unlink(path.c_str());
    ASSERT_TRUE(model.ready());
    json rules = model.rules();
    ASSERT_TRUE(rules.is_array()) << rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["id"], 1);
    EXPECT_EQ(rules[0]["rule"], "HA_ADD times 1 lost-reply");
    EXPECT_EQ(rules[0]["hits"], 0);
    EXPECT_EQ(rules[1]["id"], 2);
    // The comment lines, the empty line, the indentation and the trailing remark leave no trace in
    // the rules or their ids.
    EXPECT_EQ(rules[1]["rule"], "SET_TCPSP bridge br0 status INVALID_PARAMETER");

    // From here on the library calls in this process go to the model.
    setenv(standin::kEnvironmentVariable, model.name().c_str(), 1);
    ASSERT_EQ(bridgeAttach("br0"), 0);
    // The model carries this out but keeps its answer back, so the caller sees a failure whose
    // cause is a timeout, while the entry does exist.
    EXPECT_EQ(bridgeAddHATableEntries("br0", 1, kA1, kA2, kA1, 2, 3, "lo", 4, 5), -1);
    EXPECT_EQ(dravctl_last_cause(nullptr), DRAV_CAUSE_TIMEOUT);
    uint32_t detail = 0;
    EXPECT_EQ(bridgeSetTcpSP("br0", 9), -1);
    // A refusal differs from a lost answer by its cause, and detail then carries the status that
    // the rule gave.
    EXPECT_EQ(dravctl_last_cause(&detail), DRAV_CAUSE_STATUS);
    EXPECT_EQ(detail, DRAV_STATUS_INVALID_PARAMETER);
    // --dump shows the state as the model holds it: the lost answer's add
    // is there, the refused value is not.
    json br0 = model.bridges()["br0"];
    EXPECT_EQ(br0["ha"].size(), 1u) << br0;
    EXPECT_FALSE(br0.contains("tcp_sp")) << br0;

    rules = model.rules();
    EXPECT_EQ(rules[0]["hits"], 1);
    EXPECT_EQ(rules[0]["spent"], true);
    EXPECT_EQ(rules[1]["hits"], 1);
    const ToolRun text = run_tool({"--fault", model.name(), "list"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out,
              "1: HA_ADD times 1 lost-reply (hits 1, spent)\n"
              "2: SET_TCPSP bridge br0 status INVALID_PARAMETER (hits 1)\n");

    // A bad rule names its word and adds nothing.
    const ToolRun bad =
        run_tool({"--fault", model.name(), "add", "SET_TCPSP", "nht", "1", "no-reply"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("word 2 \"nht\": expected"), std::string::npos) << bad.err;
    // The add was refused as a whole, so the two rules from the file are still the only ones.
    EXPECT_EQ(model.rules().size(), 2u);

    EXPECT_EQ(run_tool({"--fault", model.name(), "del", "2"}).exit_code, 0);
    const ToolRun again = run_tool({"--fault", model.name(), "del", "2"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("no rule has the id 2"), std::string::npos) << again.err;
    const ToolRun added = run_tool({"--fault", model.name(), "add", "SET_TCPSP", "status", "6"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    // The new rule gets 3 although 2 has just been deleted. The id stands alone on standard
    // output, where a script can pick it up.
    EXPECT_EQ(added.out, "3\n");
    EXPECT_EQ(bridgeSetTcpSP("br0", 9), -1);
    EXPECT_EQ(dravctl_last_cause(&detail), DRAV_CAUSE_STATUS);
    // The rule was given the number 6, which is DRAV_STATUS_NOT_FOUND.
    EXPECT_EQ(detail, DRAV_STATUS_NOT_FOUND);
    EXPECT_EQ(run_tool({"--fault", model.name(), "clear"}).exit_code, 0);
    EXPECT_EQ(model.rules(), json::array());
    // The call that failed twice under a rule now succeeds, so the refusals came from the rules
    // and not from the value or the bridge.
    EXPECT_EQ(bridgeSetTcpSP("br0", 9), 0);
    EXPECT_EQ(model.bridges()["br0"]["tcp_sp"], 9);

    // This ends the model, so it has to follow the last command and the last library call.
    const std::string trace = model.trace();
    EXPECT_NE(trace.find("!! fault 1 \"HA_ADD times 1 lost-reply\": carried out, not answered"),
              std::string::npos)
        << trace;
    // The searched text runs over a line break: the note on the fault must be followed directly by
    // the reply that was sent in its place.
    EXPECT_NE(trace.find("!! fault 3 \"SET_TCPSP status 6\": not carried out, answered "
                         "DRAV_STATUS_NOT_FOUND\n<- 25 SET_TCPSP \"br0\" DRAV_STATUS_NOT_FOUND"),
              std::string::npos)
        << trace;
}

// Exit status 2 means that the command itself was malformed, 1 that a well-formed command could
// not be carried out: "del one" gives 2, while "del 7" gives 1 because no such rule exists.
TEST_F(FaultTool, RefusesBadCommandsWithTheirExitStatus) {
    RunningModel model({});
    ASSERT_TRUE(model.ready());
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *says;
    };
    const std::string name = model.name();
    const Case cases[] = {
        {{"--fault", name}, 2, "usage:"},
        {{"--fault", name, "remove", "1"}, 2, "expected a command: add, list, del or clear"},
        {{"--fault", name, "add"}, 2, "the rule is empty"},
        {{"--fault", name, "add", "HA_ADD", "delay", "soon"}, 2, "word 3 \"soon\""},
        {{"--fault", name, "del", "one"}, 2, "del takes one rule id"},
        {{"--fault", name, "del"}, 2, "del takes one rule id"},
        {{"--fault", name, "clear", "all"}, 2, "clear takes nothing more"},
        {{"--fault", name, "list", "--yaml"}, 2, "list takes nothing more"},
        {{"--fault", name, "del", "7"}, 1, "no rule has the id 7"},
        {{"--fault", "nothing-serves-this", "list"},
         1,
         "no stand-in serves \"nothing-serves-this\""},
    };
    for (const Case &c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back() << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args.back() << ": " << run.err;
    }
    // None of the refused commands may have left a rule behind.
    EXPECT_EQ(model.rules(), json::array());
}

TEST_F(FaultTool, ABadRulesFileRefusesTheStartNamingTheLineAndTheWord) {
    struct Case {
        const char *text;
        const char *says;
    };
    const Case cases[] = {
        {"HA_ADD no-reply\nHA_ADD nth x no-reply\n", "line 2: word 3 \"x\": expected a count"},
        {"\n# nothing yet\n  bogus status 1\n", "line 3: word 1 \"bogus\": expected a message"},
        {"HA_ADD # the action is missing\n", "line 1: the rule ends after \"HA_ADD\""},
        {"any no-reply extra", "line 1: word 3 \"extra\": expected the end of the rule"},
    };
    for (const Case &c : cases) {
        const std::string path = rules_file(c.text);
        const std::string name = fresh_name();
        const ToolRun run = run_tool({"--faults", path, name});
        unlink(path.c_str());
        EXPECT_EQ(run.exit_code, 2) << c.text;
        EXPECT_NE(run.err.find(path + ": " + c.says), std::string::npos) << run.err;
        // A bad file must stop the start altogether; the model may not come up with the rules that
        // were good.
        EXPECT_EQ(run_tool({"--dump", name}).exit_code, 1) << "nothing serves it";
    }
    // Files that are not rules at all end the reading early, whatever their
    // size: a line of 4096 characters is read as words, one longer is not.
    std::string many;
    // Every line is a valid rule, so the number of rules, one above the limit of 1024, is the only
    // thing to refuse.
    for (int i = 0; i < 1025; ++i) {
        many += "any no-reply\n";
    }
    // The first two rows sit on either side of the line limit. 4097 characters are refused for
    // their length, while "any" and 4093 spaces make exactly 4096, which is read and refused for
    // its missing action.
    const std::pair<std::string, std::string> large[] = {
        {"any no-reply\n" + std::string(4097, 'x') + "\n", "line 2: longer than 4096 characters"},
        {"any" + std::string(4093, ' ') + "\n", "line 1: the rule ends after \"any\""},
        {many, "more than 1024 rules"},
    };
    for (const auto &[text, says] : large) {
        const std::string path = rules_file(text);
        const ToolRun run = run_tool({"--faults", path, fresh_name()});
        unlink(path.c_str());
        EXPECT_EQ(run.exit_code, 2) << says;
        EXPECT_NE(run.err.find(path + ": " + says), std::string::npos) << run.err;
    }
    // This input has no end and no line break, so the tool must stop at the limit while it reads.
    // If it looked for the whole line first, this test would hang.
    const ToolRun endless = run_tool({"--faults", "/dev/zero", fresh_name()});
    EXPECT_EQ(endless.exit_code, 2);
    EXPECT_NE(endless.err.find("/dev/zero: line 1: longer than 4096 characters"), std::string::npos)
        << endless.err;
    const ToolRun missing = run_tool({"--faults", "no-such-rules-file", fresh_name()});
    // A file that cannot be opened gives 1, unlike one with bad contents, which gives 2.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no-such-rules-file"), std::string::npos) << missing.err;
}

// Both sides have to be played here, so the test needs root: only root can start commands as
// nobody and also act as itself.
TEST_F(FaultTool, OnlyTheModelsOwnUserOrRootChangesItsRules) {
    if (geteuid() != 0 || testsys::nobody_uid() == 0) {
        GTEST_SKIP() << "needs root and a user nobody to be another user";
    }
    {
        // The block ends root's model before the one that belongs to nobody is started.
        RunningModel roots({});
        ASSERT_TRUE(roots.ready());
        const ToolRun refused =
            run_tool({"--fault", roots.name(), "add", "any", "no-reply"}, as_nobody);
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        EXPECT_NE(refused.err.find("only the model's own user (uid 0) or root may change its "
                                   "fault rules; this is uid " +
                                   std::to_string(testsys::nobody_uid())),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(run_tool({"--fault", roots.name(), "clear"}, as_nobody).exit_code, 1);
        const ToolRun listed = run_tool({"--fault", roots.name(), "list"}, as_nobody);
        EXPECT_EQ(listed.exit_code, 0) << "anyone may look, as at --dump";
        // Read as root, the list is still empty, so the refused add had no effect.
        EXPECT_EQ(roots.rules(), json::array());
    }
    // A model of nobody's own: its user changes its rules, and so does root.
    RunningModel nobodys({}, as_nobody);
    ASSERT_TRUE(nobodys.ready());
    EXPECT_EQ(run_tool({"--fault", nobodys.name(), "add", "any", "no-reply"}, as_nobody).exit_code,
              0);
    EXPECT_EQ(run_tool({"--fault", nobodys.name(), "add", "any", "lost-reply"}).exit_code, 0);
    // Both adds must have taken effect, the owner's and root's.
    EXPECT_EQ(nobodys.rules().size(), 2u);
}

}  // namespace
