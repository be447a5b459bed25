#pragma once

namespace corvane::server {

// Module server's initialisation: declares the rate-limit flags. Called last of the modules.
void Init();

}  // namespace corvane::server
