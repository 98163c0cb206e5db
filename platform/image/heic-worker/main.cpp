// The HEIC worker: encodes one image for the image layer, which can end it at any moment.

#include "platform/image/heic_worker.h"

int main() {
    return platform::image::serveHEICWorker();
}
