// The test servers' settings as scripts/test-servers writes them: NAME=value lines in
// /tmp/lumenpost-servers/env (LP_SERVERS_ENV names another file). Empty when the servers are not up.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace lumenpost::testing {

inline std::map<std::string, std::string> read_server_env()
{
    std::map<std::string, std::string> env;
    const char* other = std::getenv("LP_SERVERS_ENV");
    std::ifstream in(other ? other : "/tmp/lumenpost-servers/env");
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

} // namespace lumenpost::testing
