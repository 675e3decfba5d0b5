/* A wrong peer on 127.0.0.1: takes connections one at a time and streams bytes to each until the
   limit given (in megabytes) is sent or the connection breaks. Listens on the port given (0: a free
   one). Prints its port, then for every connection the bytes it sent: "sent N". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const long long limit = (argc > 1 ? atoll(argv[1]) : 300) * 1024 * 1024;
    signal(SIGPIPE, SIG_IGN);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)(argc > 2 ? atoi(argv[2]) : 0));
    socklen_t len = sizeof a;
    if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, (struct sockaddr*)&a, &len) != 0)
        return 1;
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    static char chunk[65536];
    memset(chunk, 'x', sizeof chunk);
    for (;;) {
        int c = accept(l, NULL, NULL);
        if (c < 0) continue;
        long long sent = 0;
        while (sent < limit) {
            ssize_t n = send(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            sent += n;
        }
        close(c);
        printf("sent %lld\n", sent);
        fflush(stdout);
    }
}
