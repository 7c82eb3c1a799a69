// The options a session socket gets once its user is admitted.
#pragma once

// Keepalive probes after a quiet minute, TCP_USER_TIMEOUT so that a peer
// that vanishes with unacknowledged data is dropped within a minute,
// TCP_NODELAY (writes are gathered already), and a send buffer of
// send_buffer bytes so that what a member that never reads can hold stays
// bounded by its send queue limit plus about twice that.
void prepare_session_socket(int fd, int send_buffer);
