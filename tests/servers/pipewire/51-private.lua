-- No hardware in the private graph: no ALSA, V4L2 or libcamera monitors.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
-- No flatpak portal: it would need services the private bus does not have.
default_access.properties["enable-flatpak-portal"] = false
