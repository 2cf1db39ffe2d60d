// reconnect
