// digitsum: lists the numbers of a range whose four decimal parts add up to a
// target. Command-line arguments are ignored.
#include "console/streams/streams.hpp"
#include "search/search.hpp"

int main() {
  console::open_streams();
  search::run();
}
