// client_error
