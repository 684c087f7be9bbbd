// The compiled parts of Asio, Asio's TLS layer and Beast, built once for the whole program
// (every other file includes their headers with separate compilation switched on).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
