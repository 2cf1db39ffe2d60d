# Precompiled Asio, Beast and OpenSSL headers: parsed once per build instead of once per unit.
# The libraries that use Asio share one set (made by the first of them), the test programs
# another with GoogleTest added. Sharing needs the same compile flags; every target handed here
# links vexor_boost, whose definitions are the ones that matter to these headers.

set(VEXOR_ASIO_HEADERS
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/buffer.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/dispatch.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp>
    <boost/asio/ssl/context.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/beast/core/flat_buffer.hpp>
    <boost/beast/core/tcp_stream.hpp>
    <boost/beast/http/message.hpp>
    <boost/beast/http/parser.hpp>
    <boost/beast/http/read.hpp>
    <boost/beast/http/string_body.hpp>
    <boost/beast/ssl/ssl_stream.hpp>
    <boost/beast/websocket/ssl.hpp>
    <boost/beast/websocket/stream.hpp>
    <boost/system/result.hpp>
    <boost/url/parse.hpp>)

# vexor_shared_pch(<target> <owner property> <headers>...): the first target handed in under
# <owner property> makes the precompiled headers, later ones reuse them.
function(vexor_shared_pch target property)
  get_property(owner GLOBAL PROPERTY ${property})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY ${property} ${target})
  endif()
endfunction()

# vexor_pch(<target>): the library set for <target>.
function(vexor_pch target)
  vexor_shared_pch(${target} VEXOR_PCH_OWNER ${VEXOR_ASIO_HEADERS})
endfunction()

# vexor_test_pch(<target>): the test set for <target>, which links GoogleTest.
function(vexor_test_pch target)
  target_link_libraries(${target} PRIVATE vexor_boost)
  vexor_shared_pch(${target} VEXOR_TEST_PCH_OWNER ${VEXOR_ASIO_HEADERS} <gtest/gtest.h>)
endfunction()
