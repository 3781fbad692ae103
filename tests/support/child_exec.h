// The last step of a test's forked child that runs a program: the
// environment set, every descriptor from 3 up closed but keep (-1 for none),
// and argv[0] run with argv. Never returns: 127 when the program cannot run.
#pragma once
#include <string>
#include <utility>
#include <vector>

[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& env, int keep);
