// The compiled parts of Asio and Asio's TLS layer, built once for the whole program (every other
// file includes their headers with separate compilation switched on).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
