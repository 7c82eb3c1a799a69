// The client session: the thread that serves one admitted user.
#pragma once

// Thread body; arg is the user's client_slot. Frees the slot at its end.
void* handle_client(void* arg);
