/* The smallest mail filter for the milter benchmark, on the milter library
   of the mail servers' own: it accepts every connection at its first stage,
   so no further stage is sent to it. Built and run by milter.sh:
       acceptall_milter inet:PORT@127.0.0.1 */
#include <libmilter/mfapi.h>
#include <stdio.h>
#include <string.h>

static sfsistat Connect(SMFICTX *ctx, char *host, _SOCK_ADDR *addr) {
  (void)ctx;
  (void)host;
  (void)addr;
  return SMFIS_ACCEPT;
}

int main(int argc, char **argv) {
  struct smfiDesc desc;
  memset(&desc, 0, sizeof desc);
  desc.xxfi_name = "acceptall";
  desc.xxfi_version = SMFI_VERSION;
  desc.xxfi_connect = Connect;
  if (argc != 2 || smfi_setconn(argv[1]) == MI_FAILURE || smfi_register(desc) == MI_FAILURE) {
    fprintf(stderr, "usage: %s inet:PORT@127.0.0.1\n", argv[0]);
    return 2;
  }
  return smfi_main() == MI_SUCCESS ? 0 : 1;
}
