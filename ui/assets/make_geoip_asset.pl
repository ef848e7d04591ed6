#!/usr/bin/perl
# Writes the GeoIP database App ships as its first-run copy: the private and
# loopback ranges only. A deployment replaces it with its own database of the
# same layout (one IPv6 tree, IPv4 aliased, country records).
#
#   make_geoip_asset.pl files/geoip-cn-private.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUT.mmdb\n";
my %types = (country => 'map', iso_code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Zorvik-Country',
    languages                => ['en'],
    description              => { en => 'private ranges' },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);
for my $net ('10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '127.0.0.0/8', 'fc00::/7') {
    $tree->insert_network($net, { country => { iso_code => 'PRIVATE' } });
}
open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
