// Stands for the application of an update once it is installed: started by
// the updater from the new tree, it does what "behaviour" beside it says,
// and leaves its pid in "started" beside it.
//   healthy PRIVATE_FOLDER BUILD   reports itself healthy and ends
//   fails                          ends with status 1 at once
//   hangs                          waits to be ended
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/update/Installation.h"

int main()
{
    namespace fs = std::filesystem;
    const fs::path tree = fs::read_symlink("/proc/self/exe").parent_path();
    std::ifstream in(tree / "behaviour");
    std::string behaviour;
    in >> behaviour;
    std::ofstream(tree / "started") << ::getpid() << "\n";
    if (behaviour == "healthy") {
        std::string folder;
        long long build = 0;
        in >> std::ws;
        std::getline(in, folder, '\t');
        in >> build;
        return orvane::update::reportHealthy(folder, build) ? 0 : 2;
    }
    if (behaviour == "hangs") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        return 0;
    }
    return 1;
}
