// The instrument's two firmware applications.
#ifndef BENCHFW_SIM_CORE_APP_H
#define BENCHFW_SIM_CORE_APP_H

namespace benchfw::sim {

enum class App { main, sub };

// "main" or "sub".
inline const char* appName(App app) { return app == App::main ? "main" : "sub"; }

}  // namespace benchfw::sim

#endif
