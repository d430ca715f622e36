/*
 * Holds the streams' shared state, constant-initialized before any dynamic initializer runs.
 */
#include "console/stream.hpp"

namespace console {

constinit TextStream INPUT{};
constinit TextStream OUTPUT{};
constinit TextStream STDOUT{};
constinit std::uint16_t INOUTRES = 0;

}  // namespace console
