// Every option of torven-sim, and which build has it. The command line registers its
// options by these names and refuses, before anything else, one that this build
// lacks, with a line that says so (exit status 2); --help lists them. An option
// registered and not in the table is a fault the parser reports at once.
#pragma once

#include <string>
#include <vector>

namespace sim {

enum class Builds { Both, LinuxOnly };

struct OptionRow {
    const char* name;  // "--gpsd"; "CAPTURE" for the positional argument
    Builds builds;
    const char* why;  // for an option one build lacks: what it needs there
};

const std::vector<OptionRow>& optionTable();

// This program's build: "Linux" or "Windows".
const char* thisBuild();
// Whether this build has the option.
bool inThisBuild(const OptionRow& row);
// The row of an option by its name; null when the table has none.
const OptionRow* optionRow(const std::string& name);

// The first argument, before any "--", that names an option this build lacks; null
// when there is none.
const OptionRow* lackedOption(int argc, char** argv);

// For --help: the options this build lacks, and why; empty when it lacks none.
std::string lackedOptionsNote();

}  // namespace sim
