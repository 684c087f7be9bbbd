// Boost.JSON, compiled once for the tests that read messages with it.
#include <boost/json/src.hpp>
