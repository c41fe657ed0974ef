// The page's port is the program's alone: another program that binds it with address reuse (on
// Windows, SO_REUSEADDR lets a second socket bind a port in use and take part of its traffic)
// is refused while the program listens.
#include "support/ServiceOverHttp.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace tal::service::rest {
namespace {

using ListeningPort = testing::TServiceOverHttp;

TEST_F(ListeningPort, AnotherSocketCannotBindThePortBesideTheProgram) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::acceptor intruder(io);
    intruder.open(net::ip::tcp::v4());
    intruder.set_option(net::socket_base::reuse_address(true));
    boost::system::error_code error;
    intruder.bind({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Host->Port())},
                  error);
    EXPECT_TRUE(error) << "a second socket bound port " << Host->Port();
}

} // namespace
} // namespace tal::service::rest
