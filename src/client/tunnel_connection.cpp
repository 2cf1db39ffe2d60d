// tunnel_connection
