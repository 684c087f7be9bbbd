#include "server/write_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include <string>

#include "server/handoff.h"

namespace server {
namespace {

// A loopback pair: the batch writes on one end, the test reads the other.
struct socketPair {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcpSocket reader{ioc.get_executor()};
  std::shared_ptr<writeBatch<plainStream>> batch;

  socketPair() {
    tcpSocket writer(ioc.get_executor());
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    batch = std::make_shared<writeBatch<plainStream>>(std::move(writer));
    batch->setOwner(batch, std::chrono::seconds(5), nullptr);
  }

  std::string readExactly(std::size_t n) {
    std::string got(n, '\0');
    boost::system::error_code ec;
    asio::read(reader, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    return got;
  }
};

TEST(WriteBatch, WritesLeaveWholeAndInOrderWhateverTheirSizeAndWay) {
  socketPair p;
  const std::string big(200 * 1024, 'B');  // over smallWrite: waits behind the batch
  std::string expected;
  int completed = 0;
  auto count = [&](beast::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    ++completed;
  };
  // One in progress, then a small one (synchronous) that gathers meanwhile, a large one
  // behind it, and a small one after that.
  p.batch->async_write_some(asio::buffer(std::string_view("first.")), count);
  expected += "first.";
  ASSERT_TRUE(p.batch->room());
  beast::error_code ec;
  p.batch->write_some(asio::buffer(std::string_view("second.")), ec);
  EXPECT_FALSE(ec);
  expected += "second.";
  p.batch->send(true);
  p.batch->async_write_some(asio::buffer(big), count);
  expected += big;
  EXPECT_FALSE(p.batch->room());
  p.ioc.run_for(std::chrono::seconds(5));
  p.ioc.restart();
  p.batch->async_write_some(asio::buffer(std::string_view("last.")), count);
  expected += "last.";
  p.ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(p.readExactly(expected.size()), expected);
}

TEST(WriteBatch, AFailedWriteFailsEveryLaterOne) {
  socketPair p;
  p.reader.close();
  const std::string big(4 << 20, 'x');  // more than the socket buffers take
  beast::error_code first, later;
  p.batch->async_write_some(asio::buffer(big), [&](beast::error_code ec, std::size_t) {
    first = ec;
    p.batch->async_write_some(asio::buffer(std::string_view("after")),
                              [&](beast::error_code ec2, std::size_t) { later = ec2; });
  });
  p.ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(first);
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace server
