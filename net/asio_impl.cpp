// The compiled parts of Asio and Beast, built once here instead of in every file that uses
// them (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are set for the
// whole tree).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
