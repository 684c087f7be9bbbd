// The compiled part of Beast, built once for the programs that use it (Asio's own part comes
// from asio_impl.cpp in the net library).
#include <boost/beast/src.hpp>
