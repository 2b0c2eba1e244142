/* Connects to the queue manager named on the command line and exits 0 when
 * KXCONN gives the reason code expected:
 *
 *   connect_bind NAME REASON
 */
#include <kx/kx.h>
#include <kx/kxpcf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s NAME REASON\n", argv[0]);
    return 2;
  }
  KXCHAR name[KX_NAME_LENGTH];
  memset(name, ' ', sizeof name);
  memcpy(name, argv[1], strnlen(argv[1], sizeof name));
  KXLONG hconn = 0, cc = 0, rc = 0;
  KXCONN(name, &hconn, &cc, &rc);
  printf("KXCONN %s: completion code %d, reason %d\n", argv[1], (int)cc,
         (int)rc);
  if (cc == KXCC_OK) KXDISC(&hconn, &cc, &rc);
  return rc == atol(argv[2]) ? 0 : 1;
}
